#include "plugin/detachable_window_manager.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/look_and_feel.h"
#include "plugin/ui_res.h"
#include "tests/eng/expect_fatal.h"
#include "tests/plugin/ui_fixtures.h"
#include "tests/standalone/x_child_tests.h"

namespace vesk {
namespace {

using Entry = DetachableWindowManager::PanelEntry;

// A panel that tells when it is deleted.
struct Panel : juce::Component {
  Panel(const juce::String& name, int w, int h, bool* deleted = nullptr) : deleted_(deleted) {
    setName(name);
    setSize(w, h);
  }
  ~Panel() override {
    if (deleted_ != nullptr) *deleted_ = true;
  }
  bool* deleted_;
};

void pumpMessages() { juce::MessageManager::getInstance()->runDispatchLoopUntil(30); }

std::vector<std::pair<std::string, std::string>> barImages() {
  const std::string icon = test::pngBytes(test::solidImage(16, 16, juce::Colours::darkgrey));
  return {{"ui/default/bt_close_black.png", icon},
          {"ui/default/bt_attach_black.png", icon},
          {"ui/default/bt_minimise_black.png", icon}};
}

// Windows inside a main component need no display: everything but the desktop placement.
class DetachableWindows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scope_ = new test::InterfaceScope(barImages(), test::InterfaceScope::kLookAndFeel);
  }
  static void TearDownTestSuite() { delete scope_; }
  void SetUp() override {
    main_.setBounds(0, 0, 600, 400);
    main_.addAndMakeVisible(slot_);
    slot_.setBounds(50, 40, 300, 200);
    manager_ = std::make_unique<DetachableWindowManager>();
    manager_->setMainComponent(&main_);
  }
  // The panels belong to the test, as they do to whoever makes them; the manager leaves them.
  void TearDown() override {
    std::vector<juce::Component::SafePointer<juce::Component>> panels;
    for (const auto& entry : manager_->entries()) panels.push_back(entry->panel);
    manager_.reset();
    for (auto& panel : panels) delete panel.getComponent();
    pumpMessages();
  }

  Panel* show(const juce::String& name, const juce::String& group, bool* deleted = nullptr,
              bool attachable = true) {
    auto* panel = new Panel(name, 120, 80, deleted);
    panel->setTopLeftPosition(10, 20);
    if (!attachable) panel->getProperties().set("attachable", false);
    manager_->showPanel(panel, &slot_, 0, group, nullptr, false);
    return panel;
  }

  static test::InterfaceScope* scope_;
  juce::Component main_, slot_;
  std::unique_ptr<DetachableWindowManager> manager_;
};
test::InterfaceScope* DetachableWindows::scope_ = nullptr;

TEST_F(DetachableWindows, GroupMatesAttachedInTheSlotsMakeRoom) {
  bool colonDeleted = false, lettersDeleted = false, detachedDeleted = false, otherDeleted = false;
  show("a", "main_slot:x", &colonDeleted);
  show("b", "main_slotx", &lettersDeleted);
  Panel* detached = show("c", "main_slot:y", &detachedDeleted);
  show("d", "side", &otherDeleted);
  manager_->setDetached(detached, false);
  ASSERT_TRUE(manager_->findByName("c")->detached);

  Panel* kept = show("e", "main_slot");
  EXPECT_TRUE(colonDeleted);
  EXPECT_FALSE(lettersDeleted);
  EXPECT_FALSE(detachedDeleted);
  EXPECT_FALSE(otherDeleted);
  EXPECT_EQ(kept->getParentComponent(), &slot_);
  EXPECT_EQ(manager_->findByName("a")->panel.getComponent(), nullptr);

  // "main_slot:z" matches "main_slot", but "main_slot:x" does not match "main_slot:z".
  bool keptDeleted = false, zDeleted = false;
  kept->deleted_ = &keptDeleted;
  show("z", "main_slot:z", &zDeleted);
  EXPECT_TRUE(keptDeleted);
  show("x2", "main_slot:x");
  EXPECT_FALSE(zDeleted);
}

TEST_F(DetachableWindows, SameNameReplacesThePanelAndKeepsItsEntry) {
  bool firstDeleted = false;
  Panel* first = show("options", "", &firstDeleted);
  manager_->setDetached(first, false);
  Entry* entry = manager_->findByName("options");
  entry->window->setTopLeftPosition(70, 60);
  const juce::Rectangle<int> remembered = entry->windowBounds;
  EXPECT_EQ(remembered.getPosition(), juce::Point<int>(70, 60));

  Panel* second = show("options", "");
  EXPECT_TRUE(firstDeleted);
  EXPECT_EQ(manager_->findByName("options"), entry);
  EXPECT_EQ(manager_->entries().size(), 1u);
  EXPECT_EQ(entry->panel.getComponent(), second);
  // Still detached: the new panel takes the old one's window.
  ASSERT_NE(entry->window, nullptr);
  EXPECT_EQ(entry->window->getContentComponent(), second);
  EXPECT_EQ(entry->windowBounds, remembered);

  test::expectInternalError([&] { manager_->showPanel(second, &slot_, 0, "", nullptr, false); },
                            "plugin/detachable_window_manager.cc:202");
}

TEST_F(DetachableWindows, DetachAttachCycleRemembersBothPlaces) {
  Panel* panel = show("mixer", "main_slot");
  Entry* entry = manager_->findByName("mixer");
  EXPECT_EQ(panel->getParentComponent(), &slot_);
  EXPECT_FALSE(entry->detached);

  manager_->setDetached(panel, false);
  ASSERT_NE(entry->window, nullptr);
  DetachedWindow* window = entry->window.get();
  EXPECT_EQ(window->getParentComponent(), &main_);
  EXPECT_EQ(window->getContentComponent(), panel);
  ASSERT_NE(window->attachButton(), nullptr);
  EXPECT_EQ(window->attachButton()->getX(), window->getWidth() - 44);
  EXPECT_TRUE(window->isPlaced());
  EXPECT_EQ(entry->slotBounds, juce::Rectangle<int>(10, 20, 120, 80));

  window->setTopLeftPosition(200, 150);
  manager_->setDetached(panel, false);  // already detached: nothing
  EXPECT_EQ(entry->window.get(), window);
  window->attachButton()->triggerClick();
  pumpMessages();
  EXPECT_EQ(entry->window, nullptr);
  EXPECT_FALSE(entry->detached);
  EXPECT_EQ(panel->getParentComponent(), &slot_);
  EXPECT_EQ(panel->getBounds(), juce::Rectangle<int>(10, 20, 120, 80));
  EXPECT_EQ(entry->windowBounds.getPosition(), juce::Point<int>(200, 150));

  manager_->setDetached(panel, false);
  ASSERT_NE(entry->window, nullptr);
  EXPECT_EQ(entry->window->getPosition(), juce::Point<int>(200, 150));

  // The window's own component is accepted in place of the panel.
  manager_->setDetached(entry->window.get(), true);
  EXPECT_EQ(entry->window, nullptr);

  // Close: the panel goes, the window follows on the next message, the bounds stay.
  bool deleted = false;
  panel->deleted_ = &deleted;
  manager_->setDetached(panel, false);
  entry->window->closeButtonPressed();
  EXPECT_TRUE(deleted);
  pumpMessages();
  EXPECT_EQ(entry->window, nullptr);
  EXPECT_EQ(entry->windowBounds.getPosition(), juce::Point<int>(200, 150));
  EXPECT_EQ(main_.getNumChildComponents(), 1);
}

TEST_F(DetachableWindows, WindowsOffTheAreaAreBroughtBack) {
  struct Case {
    juce::Point<int> stored;
    juce::Point<int> placed;
  };
  // Area (0, 0, 600, 400); the window is 120 + borders wide: test point (x + w/2, y + 10).
  const Case cases[] = {
      {{100, 100}, {100, 100}},   // inside: kept
      {{100, -15}, {100, -5}},    // title above the top, its lower part inside: down by 10
      {{560, 100}, {10, 110}},    // test point right of the area: to the left edge, down 10
      {{2000, 2000}, {20, 20}},   // far away
      {{-500, 100}, {10, 110}},
  };
  Panel* panel = show("p", "");
  Entry* entry = manager_->findByName("p");
  for (const Case& c : cases) {
    entry->windowBounds = {c.stored.x, c.stored.y, 140, 110};
    manager_->setDetached(panel, false);
    ASSERT_NE(entry->window, nullptr);
    EXPECT_EQ(entry->window->getPosition(), c.placed) << c.stored.toString();
    manager_->setDetached(panel, true);
  }
}

TEST_F(DetachableWindows, HideAllWindowsOnlyHides) {
  Panel* a = show("a", "");
  Panel* b = show("b", "");
  manager_->setDetached(a, false);
  manager_->hideAllWindows();
  EXPECT_FALSE(manager_->findByName("a")->window->isVisible());
  EXPECT_TRUE(manager_->findByName("a")->detached);
  EXPECT_EQ(manager_->findByName("a")->window->getContentComponent(), a);
  EXPECT_TRUE(b->isVisible());
  EXPECT_EQ(b->getParentComponent(), &slot_);
}

TEST_F(DetachableWindows, AnotherMainComponentDeletesEveryPanel) {
  bool aDeleted = false, bDeleted = false;
  Panel* a = show("a", "", &aDeleted);
  show("b", "", &bDeleted);
  manager_->setDetached(a, false);
  manager_->setMainComponent(&main_);
  EXPECT_FALSE(aDeleted);
  EXPECT_NE(manager_->findByName("a"), nullptr);

  juce::Component other;
  manager_->setMainComponent(&other);
  EXPECT_TRUE(aDeleted);
  EXPECT_TRUE(bDeleted);
  EXPECT_EQ(manager_->findByName("a"), nullptr);
  EXPECT_TRUE(manager_->entries().empty());
  pumpMessages();
  // A new panel of an old name starts without remembered places.
  show("a", "");
  EXPECT_EQ(manager_->findByName("a")->windowBounds.getX(), DetachableWindowManager::kUnknown);
  manager_->setMainComponent(nullptr);
}

TEST_F(DetachableWindows, MisuseIsAnInternalError) {
  juce::Component stranger;
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"plugin/detachable_window_manager.cc:190",
       [&] { manager_->showPanel(nullptr, &slot_, 0, "", nullptr, false); }},
      {"plugin/detachable_window_manager.cc:289", [&] { manager_->setDetached(nullptr, true); }},
      {"plugin/detachable_window_manager.cc:290", [&] { manager_->setDetached(&stranger, false); }},
  };
  for (const auto& [where, body] : cases) test::expectInternalError(body, where);
}

// ---------------------------------------------------------------------------------------------
// On a real X server: desktop windows, their placement and the cycle a user goes through.

// The outer test starts the server and runs this program's X tests in a child that sees it,
// so the other tests of the program stay without a display.
TEST(DetachedWindowsOnX, CycleUnderXvfb) {
  test::runXTestsInChild("DetachedWindowsX.*", "1 test");
}

TEST(DetachedWindowsX, DesktopWindowsKeepTheirPlaces) {
  if (std::getenv("VESK_X_TESTS") == nullptr) GTEST_SKIP() << "run by CycleUnderXvfb";
  // The framework closes the X library at its exit; kept loaded, what that library holds stays
  // reachable for the leak checker, which goes on checking ours.
  ASSERT_NE(dlopen("libX11.so.6", RTLD_NOW | RTLD_NODELETE), nullptr);
  test::ensureJuceGui();
  test::setShellIdentity();
  test::ContainerScope container(barImages());
  UIRes::createInstance();
  KvlLookAndFeel::acquire();
  {
    juce::Component main;
    main.setBounds(100, 100, 640, 480);
    main.addToDesktop(juce::ComponentPeer::windowHasTitleBar);
    main.setVisible(true);
    pumpMessages();
    ASSERT_NE(main.getPeer(), nullptr);

    DetachableWindowManager manager;
    auto* panel = new Panel("archive", 200, 150);
    panel->setTopLeftPosition(20, 30);
    manager.showPanel(panel, &main, 0, "main_slot", nullptr, false);
    Entry* entry = manager.findByName("archive");
    EXPECT_EQ(panel->getParentComponent(), &main);

    manager.setDetached(panel, false);
    ASSERT_NE(entry->window, nullptr);
    EXPECT_TRUE(entry->window->isOnDesktop());
    EXPECT_EQ(entry->window->getContentComponent(), panel);
    pumpMessages();

    entry->window->setTopLeftPosition(400, 300);
    pumpMessages();
    EXPECT_EQ(entry->windowBounds.getPosition(), juce::Point<int>(400, 300));

    manager.setDetached(panel, true);
    EXPECT_EQ(entry->window, nullptr);
    EXPECT_EQ(panel->getParentComponent(), &main);
    EXPECT_EQ(panel->getPosition(), juce::Point<int>(20, 30));
    manager.setDetached(panel, false);
    pumpMessages();
    ASSERT_NE(entry->window, nullptr);
    EXPECT_EQ(entry->window->getScreenPosition(), juce::Point<int>(400, 300));

    // A stored place beyond the screen comes back to the display's corner.
    manager.setDetached(panel, true);
    entry->windowBounds.setPosition(5000, 5000);
    manager.setDetached(panel, false);
    EXPECT_EQ(entry->window->getScreenPosition(), juce::Point<int>(20, 20));

    // Closing deletes the panel and then the window; the entry keeps a place for the name.
    entry->window->closeButtonPressed();
    pumpMessages();
    EXPECT_EQ(entry->window, nullptr);
    EXPECT_EQ(entry->panel.getComponent(), nullptr);
    EXPECT_NE(entry->windowBounds.getX(), DetachableWindowManager::kUnknown);

    // A panel that cannot be attached gets its own window, centred on the slot once.
    auto* options = new Panel("options", 160, 100);
    options->getProperties().set("attachable", false);
    manager.showPanel(options, &main, 0, "main_slot", nullptr, false);
    Entry* optionsEntry = manager.findByName("options");
    ASSERT_NE(optionsEntry->window, nullptr);
    EXPECT_EQ(optionsEntry->window->attachButton(), nullptr);
    EXPECT_EQ(optionsEntry->window->getScreenBounds().getCentre(),
              main.getScreenBounds().getCentre());
    optionsEntry->window->setTopLeftPosition(150, 120);
    pumpMessages();
    optionsEntry->window->closeButtonPressed();
    pumpMessages();
    auto* again = new Panel("options", 160, 100);
    again->getProperties().set("attachable", false);
    manager.showPanel(again, &main, 0, "main_slot", nullptr, false);
    ASSERT_NE(optionsEntry->window, nullptr);
    EXPECT_EQ(optionsEntry->window->getScreenPosition(), juce::Point<int>(150, 120));

    // A window its owner places is out of sight until it stands where it goes: shown first at
    // the framework's place and moved after, it would flash there. The same when its panel is
    // replaced while the window stays (a zoom builds the panel anew at another size).
    std::vector<bool> visibleWhenPlaced;
    const auto place = [&](juce::Component& w) {
      visibleWhenPlaced.push_back(w.isVisible());
      w.setTopLeftPosition(int(700 + 10 * visibleWhenPlaced.size()), 90);
    };
    auto* list = new Panel("list", 120, 200);
    list->getProperties().set("attachable", false);
    manager.showPanel(list, &main, 0, "", nullptr, false, place);
    Entry* listEntry = manager.findByName("list");
    ASSERT_NE(listEntry->window, nullptr);
    const DetachedWindow* listWindow = listEntry->window.get();
    pumpMessages();
    EXPECT_TRUE(listWindow->isVisible());
    EXPECT_EQ(listWindow->getScreenPosition(), juce::Point<int>(710, 90));
    delete list;  // its window goes on a later message: the panel built again at once reuses it
    auto* larger = new Panel("list", 180, 300);
    larger->getProperties().set("attachable", false);
    manager.showPanel(larger, &main, 0, "", nullptr, false, place);
    ASSERT_EQ(listEntry->window.get(), listWindow);
    pumpMessages();
    EXPECT_EQ(visibleWhenPlaced, (std::vector<bool>{false, false}));
    EXPECT_TRUE(listWindow->isVisible());
    EXPECT_EQ(listWindow->getScreenPosition(), juce::Point<int>(720, 90));
    EXPECT_EQ(listWindow->getContentComponent(), larger);
    EXPECT_GE(listWindow->getWidth(), 180);

    manager.hideAllWindows();
    EXPECT_FALSE(optionsEntry->window->isVisible());
    EXPECT_TRUE(optionsEntry->detached);
    delete larger;
    delete again;
    pumpMessages();
  }
  KvlLookAndFeel::release();
}

}  // namespace
}  // namespace vesk
