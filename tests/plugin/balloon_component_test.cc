/*
 * Places balloons next to targets of known size and checks the side chosen, the arrow tip and the
 * mouse hits. A balloon is shown for a target first, which makes it a child of the container, and
 * placed with placeNear() after that. Tip and bubble are in the balloon's own coordinates, so the
 * tests add its position before comparing them with the container.
 */
#include "plugin/balloon_component.h"

#include <gtest/gtest.h>

#include "tests/plugin/ui_fixtures.h"

namespace vesk {
namespace {

class BalloonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ensureJuceGui();
    container.setBounds(0, 0, 1000, 1000);
    // JUCE's getComponentAt() finds nothing in an invisible component, so the hit test below
    // depends on this.
    container.setVisible(true);
    container.getProperties().set("IsBalloonContainer", true);
    container.addAndMakeVisible(target);
  }
  // A balloon whose content makes it 100 pixels high (arrow included) and 60 wide.
  std::unique_ptr<BalloonComponent> balloonIn(juce::Component& holder) {
    auto balloon = std::make_unique<BalloonComponent>(1.0f);
    auto* content = new juce::Component;
    content->setSize(30, 70);
    balloon->setContent(content, 0);
    balloon->showInContainerOf(&holder);
    return balloon;
  }
  juce::Component container, target;
};

TEST_F(BalloonTest, AWideTargetGetsTheBalloonAboveOrBelowByRoom) {
  struct Case {
    int above, below, side;
  };
  // With a height of 100 the limit is 125: 100 above falls short and the balloon goes below, while
  // 200 is enough even though 300 are free below.
  const Case cases[] = {
      {100, 300, BalloonComponent::ArrowTop},     // below
      {200, 300, BalloonComponent::ArrowBottom},  // above: 200 is not under 5/4 of 100
      {300, 100, BalloonComponent::ArrowBottom},
  };
  for (const Case& c : cases) {
    container.setSize(1000, c.above + 20 + c.below);
    target.setBounds(400, c.above, 200, 20);
    auto balloon = balloonIn(target);
    ASSERT_EQ(balloon->getParentComponent(), &container);
    balloon->placeNear(&target, target.getLocalBounds());
    EXPECT_EQ(balloon->getHeight(), 100);
    EXPECT_EQ(balloon->arrowSide(), c.side) << c.above << "/" << c.below;
    // The arrow touches the target's edge.
    const juce::Point<float> tip = balloon->tip() + balloon->getPosition().toFloat();
    EXPECT_NEAR(tip.x, 500.0f, 1.0f);
    // The tip keeps two pixels of distance: 100 + 20 + 2 = 122 in the first case, 200 - 2 = 198 in
    // the second.
    EXPECT_NEAR(tip.y, c.side == BalloonComponent::ArrowTop ? c.above + 20 + 2 : c.above - 2, 0.5f);
  }
}

TEST_F(BalloonTest, ATallNarrowTargetGetsItBesideOnTheRoomierSide) {
  // At 300 there are 680 pixels free on the right against 300 on the left; at 700 it is 280
  // against 700. The arrow points back at the target, so it sits on the side opposite to the free
  // room.
  for (const int x : {300, 700}) {
    target.setBounds(x, 300, 20, 200);
    auto balloon = balloonIn(target);
    balloon->placeNear(&target, target.getLocalBounds());
    EXPECT_EQ(balloon->arrowSide(),
              x < 500 ? BalloonComponent::ArrowLeft : BalloonComponent::ArrowRight);
    EXPECT_EQ(balloon->getY() + balloon->getHeight() / 2, 400);
  }
}

TEST_F(BalloonTest, APushAtTheEdgeKeepsTheTipOnTheTarget) {
  target.setBounds(960, 500, 40, 10);
  auto balloon = balloonIn(target);
  balloon->placeNear(&target, target.getLocalBounds());
  // Centred on 980, a balloon 60 wide would end at 1010. It is pushed left to end at 998, and the
  // tip has to stay at 980 instead of moving along.
  EXPECT_EQ(balloon->getRight(), 1000 - 2);
  const float tipX = balloon->tip().x + static_cast<float>(balloon->getX());
  EXPECT_NEAR(tipX, 980.0f, 1.0f);
  EXPECT_NE(balloon->paintedArrowSide(), -1);
  EXPECT_FALSE(balloon->outline().isEmpty());
}

TEST_F(BalloonTest, HitsOnlyTheBubbleUnlessClickThrough) {
  target.setBounds(400, 400, 200, 20);
  auto balloon = balloonIn(target);
  balloon->placeNear(&target, target.getLocalBounds());
  const juce::Point<int> inside = balloon->bubble().getCentre();
  EXPECT_TRUE(balloon->hitTest(inside.x, inside.y));
  EXPECT_FALSE(balloon->hitTest(balloon->getWidth() - 1, balloon->getHeight() - 1));
  const juce::Point<int> onScreen = inside + balloon->getPosition();
  // The content may cover the bubble's centre, so a hit on a child counts as a hit on the balloon.
  auto hitsBalloon = [&] {
    juce::Component* hit = container.getComponentAt(onScreen);
    return hit == balloon.get() || balloon->isParentOf(hit);
  };
  EXPECT_TRUE(hitsBalloon());
  balloon->setClickThrough();
  EXPECT_FALSE(balloon->hitTest(inside.x, inside.y));
  EXPECT_FALSE(hitsBalloon());
}

}  // namespace
}  // namespace vesk
