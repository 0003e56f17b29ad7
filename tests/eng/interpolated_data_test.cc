/*
 * Checks tables of points with ascending abscissae and one row of values per point, evaluated
 * under numeric modes that decide what happens outside the range. Most cases build a table through
 * one helper, then compare evaluation with values worked out by hand. The view and the storage are
 * filled from a table and compared with it, including the places where the view deliberately
 * answers differently. Later cases cover insertion, the invariants behind validation, and misuse,
 * which must stop with an exact source location.
 */
#include "eng/interpolated_data.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/eng/expect_fatal.h"

namespace vesk {
namespace interpolated_data_test {

using test::expectInternalError;

// The width follows from the sizes: six values over three abscissae make rows of two, stored row
// after row. An empty x with one value gives width 1.
InterpolatedData table(std::vector<float> x, std::vector<float> v) {
  InterpolatedData t;
  t.x = x;
  t.values = v;
  t.resetIds();
  t.setWidthFromSizes();
  return t;
}

TEST(InterpolatedData, EvaluatesInsideAndOutsideByMode) {
  // At x = 15 the line continues to 150 in mode 2, holds the end value 100 in mode 3 and drops to
  // 0 in mode 0. Below the range, mode 4 continues the line to -50. Both end points count as
  // inside, even in mode 0.
  const InterpolatedData t = table({0, 10}, {0, 100});
  struct Case {
    int mode;
    float x;
    float expected;
  } cases[] = {{0, 5, 50},   {2, 5, 50},   {0, 15, 0},    {3, 15, 100}, {2, 15, 150},
               {0, -5, 0},   {3, -5, 0},   {4, -5, -50},  {0, 10, 100}, {2, 10, 100},
               {3, 10, 100}, {4, 10, 100}, {0, 0, 0},     {3, 0, 0}};
  for (const Case& c : cases)
    EXPECT_FLOAT_EQ(t.evaluate(c.mode, c.x), c.expected) << "mode " << c.mode << " x " << c.x;
}

TEST(InterpolatedData, OnePointAndEmptyTables) {
  // With a single point, mode 0 gives 0 only below it and holds the value from there on, unlike
  // the two-point table above, which returns 0 past its end.
  const InterpolatedData one = table({3}, {7});
  EXPECT_EQ(one.evaluate(0, 2), 0.0f);
  EXPECT_EQ(one.evaluate(0, 3), 7.0f);
  EXPECT_EQ(one.evaluate(0, 100), 7.0f);
  for (int mode : {2, 3})
    for (float x : {-10.0f, 3.0f, 100.0f}) EXPECT_EQ(one.evaluate(mode, x), 7.0f);

  // Without abscissae the table itself still gives 0 in mode 0, whereas an attached view gives the
  // constant in that mode too.
  InterpolatedData constant = table({}, {4});
  EXPECT_EQ(constant.width, 1);
  EXPECT_EQ(constant.evaluate(0, 1), 0.0f);
  EXPECT_EQ(constant.evaluate(3, 1), 4.0f);
  InterpolatedDataView view;
  view.attach(constant);
  EXPECT_EQ(view.evaluate(0, 1), 4.0f);
}

TEST(InterpolatedData, EqualAbscissaeTakeTheLaterPoint) {
  // The jump at 5 belongs to the right-hand segment: x = 4 gives 10 * 4/5 = 8, x = 5 gives 20, and
  // 7.5 lies halfway from 20 to 30.
  const InterpolatedData t = table({0, 5, 5, 10}, {0, 10, 20, 30});
  EXPECT_FLOAT_EQ(t.evaluate(2, 5), 20);
  EXPECT_FLOAT_EQ(t.evaluate(2, 4), 8);
  EXPECT_FLOAT_EQ(t.evaluate(2, 7.5f), 25);

  // A zero-length segment: the table gives its upper point, the view its lower one.
  const InterpolatedData z = table({0, 0}, {1, 2});
  EXPECT_EQ(z.evaluate(2, 0), 2.0f);
  InterpolatedDataView view;
  view.attach(z);
  EXPECT_EQ(view.evaluate(2, 0), 1.0f);
}

TEST(InterpolatedData, ViewAndStorageMatchTheTableOnSweeps) {
  const InterpolatedData t = table({0, 1, 2, 4, 8}, {1, -1, 3, 3, 0});
  InterpolatedDataView view;
  view.attach(t);
  InterpolatedDataStorage storage;
  storage.assign(t);
  for (int mode : {0, 2, 3}) {
    // Steps of 0.25 are exact in float, so the sweep lands on every abscissa as well as between
    // and beyond them.
    for (float x = -2; x < 10; x += 0.25f) {
      EXPECT_FLOAT_EQ(view.evaluate(mode, x), t.evaluate(mode, x)) << mode << " " << x;
      EXPECT_FLOAT_EQ(storage.evaluate(mode, x), t.evaluate(mode, x)) << mode << " " << x;
    }
    // Going backwards must not reuse a segment above x.
    EXPECT_FLOAT_EQ(view.evaluate(mode, 0.5f), t.evaluate(mode, 0.5f));
  }
}

TEST(InterpolatedData, InsertKeepsOrderAndTakesTheSmallestFreeTag) {
  // The arguments are x, value pairs tagged 1, 2, 3 as given; sorting by x then yields tags 1, 3,
  // 2. A further point at 5 goes behind its equal, at index 2.
  InterpolatedData t(0, 0, 10, 1, 5, 2);
  EXPECT_EQ(t.x, (std::vector<float>{0, 5, 10}));
  EXPECT_EQ(t.ids, (std::vector<int32_t>{1, 3, 2}));
  const float v = 9;
  EXPECT_EQ(t.insertPoint(&v, 5), 2);
  EXPECT_EQ(t.ids, (std::vector<int32_t>{1, 3, 4, 2}));
  EXPECT_EQ(t.values, (std::vector<float>{0, 2, 9, 1}));
  t.validate();

  InterpolatedData two;
  const float row[2] = {1, 2};
  EXPECT_EQ(two.insertRow(row, 2, 3), 0);
  EXPECT_EQ(two.width, 2);
  const float row2[2] = {3, 4};
  // Inserting in front must shift whole rows, not single values.
  EXPECT_EQ(two.insertRow(row2, 2, 1), 0);
  EXPECT_EQ(two.values, (std::vector<float>{3, 4, 1, 2}));
}

TEST(InterpolatedData, FirstFreeId) {
  InterpolatedData t;
  EXPECT_EQ(t.firstFreeId(), 1);
  t.ids = {2};
  EXPECT_EQ(t.firstFreeId(), 1);
  t.ids = {1, 2, 4};
  EXPECT_EQ(t.firstFreeId(), 3);
}

TEST(InterpolatedData, ValidateFindsEachBrokenInvariant) {
  struct Case {
    std::vector<float> x, v;
    std::vector<int32_t> ids;
    int32_t width;
    // Source position of the failed check in eng/interpolated_data.cc, or 0 for a valid table;
    // moving code there changes these expectations. Equal abscissae are valid, descending ones are
    // not.
    uint32_t line;
  } cases[] = {
      {{0, 0, 1}, {1, 2, 3}, {1, 2, 3}, 1, 0},
      {{1, 0}, {1, 2}, {1, 2}, 1, 263},
      {{0, 1}, {1, 2}, {1, 1}, 1, 272},
      {{0, 1}, {1, 2}, {0, 1}, 1, 257},
      {{0, 1}, {1, 2}, {1, 1000000}, 1, 258},
      {{0, 1}, {1, 2, 3}, {1, 2}, 1, 252},
      {{0, 1}, {1, 2}, {1}, 1, 253},
  };
  for (const Case& c : cases) {
    InterpolatedData t;
    t.x = c.x;
    t.values = c.v;
    t.ids = c.ids;
    t.width = c.width;
    EXPECT_EQ(t.findProblem(), c.line);
  }
  InterpolatedData bad = table({1, 2}, {1, 2});
  bad.x = {1, 0};
  expectInternalError([&] { bad.validate(); }, "eng/interpolated_data.cc:263");
}

TEST(InterpolatedData, MisuseIsAnInternalError) {
  expectInternalError([] { InterpolatedData().evaluate(0, 1); }, "eng/interpolated_data.cc:149");
  expectInternalError(
      [] {
        InterpolatedDataView v;
        v.attach(table({0, 1}, {1, 2, 3, 4}));
      },
      "eng/interpolated_data.cc:657");
}

TEST(InterpolatedData, ConstantRows) {
  // Rows are compared with each other, so the columns may differ. A table without rows is not
  // constant.
  EXPECT_TRUE(table({0, 1}, {2, 3, 2, 3}).isConstant());
  EXPECT_FALSE(table({0, 1}, {2, 3, 2, 4}).isConstant());
  EXPECT_FALSE(InterpolatedData().isConstant());
  EXPECT_EQ(table({0, 1}, {5, 5}).constantRow(), 5.0f);
  expectInternalError([] { table({0, 1}, {5, 6}).constantRow(); },
                      "eng/interpolated_data.cc:317");
}

TEST(InterpolatedData, LogarithmicAbscissaWeightsInLnX) {
  InterpolatedData t = table({10, 1000}, {0, 2});
  t.logAbscissa = true;
  // 100 is halfway between 10 and 1000 in ln x, and each further decade adds 1, hence 3 at 10000.
  EXPECT_NEAR(t.evaluate(3, 100), 1.0f, 1e-5);
  EXPECT_NEAR(t.evaluate(2, 10000), 3.0f, 1e-5);
  EXPECT_EQ(t.evaluate(3, 1e6f), 2.0f);
}

TEST(InterpolatedData, GeometricEvaluation) {
  InterpolatedData t = table({0, 1, 2}, {1, 4, 8, 16, 4, 2});
  // Columns: 1, 8, 4 and 4, 16, 2.
  EXPECT_NEAR(t.evaluateColumn(0, 4, 0.5f), std::sqrt(8.0f), 1e-5);
  // Between 16 and 2 the ratio is 1/8, so half a unit multiplies by its square root.
  EXPECT_NEAR(t.evaluateColumn(1, 4, 1.5f), 16.0f * std::sqrt(0.125f), 1e-4);
  EXPECT_NEAR(t.evaluateColumn(0, 4, 3), 2.0f, 1e-5);  // 8 -> 4 per unit, continued
  EXPECT_EQ(t.evaluateColumn(0, 0, 3), 0.0f);
  EXPECT_EQ(t.evaluateColumn(0, 3, 3), 4.0f);
  EXPECT_EQ(t.evaluateColumn(0, 3, -1), 1.0f);
  // The first segment grows eightfold per unit, so one unit below it gives 1/8.
  EXPECT_NEAR(t.evaluateColumn(0, 4, -1), 0.125f, 1e-6);
  EXPECT_EQ(t.evaluateColumn(0, 4, 2), 4.0f);
  InterpolatedData g = table({0, 1}, {2, 8});
  // The flag makes plain evaluation geometric: sqrt(2 * 8) = 4, where a linear mean would give 5.
  g.geometric = true;
  EXPECT_NEAR(g.evaluate(4, 0.5f), 4.0f, 1e-5);
  expectInternalError([&] { t.evaluateColumn(2, 4, 0.5f); }, "eng/interpolated_data.cc:432");
  // Continuing below two equal abscissae has no ratio per unit to follow, so it must stop.
  expectInternalError([] { table({0, 0}, {1, 2}).evaluateColumn(0, 4, -1); },
                      "eng/interpolated_data.cc:424");
}

}  // namespace interpolated_data_test
}  // namespace vesk
