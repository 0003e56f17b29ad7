/*
 * Moves named panels between a slot in a container and a window of their own, remembering both
 * places by name. showPanel registers a panel in its PanelEntry and either adds it to the
 * container or builds a window with createWindow, setUpWindow and showWindow, in that order;
 * setDetached moves a registered panel later. The entry outlives its panel, so a new panel of the
 * same name takes up the old state and window place. Deleting a panel nulls the entry's pointer,
 * and its window then deletes itself through a posted message. With a main component set, windows
 * are its children; otherwise they stand on the desktop.
 */
#include "plugin/detachable_window_manager.h"

#include <algorithm>

#include "bas/error.h"
#include "eng/runtime_context.h"
#include "plugin/look_and_feel.h"

namespace vesk {

namespace {

constexpr const char* kDetachableWindowManagerSource = "plugin/detachable_window_manager.cc";
constexpr int kTitleBarHeight = 20;

// Equal groups, or one is the other followed by ":" and more: "A" matches "A:B", not "AB".
bool groupsMatch(const juce::String& a, const juce::String& b) {
  // For "A:B" and "A" the shorter is "A", and the character after it in the longer is ':', so they
  // match; for "AB" it is 'B', so they do not. The order of the arguments does not matter.
  if (a == b) return true;
  const juce::String& shorter = a.length() < b.length() ? a : b;
  const juce::String& longer = a.length() < b.length() ? b : a;
  return longer.startsWith(shorter) && longer[shorter.length()] == ':';
}

// A panel opts out by setting its "attachable" property to false; one without the property counts
// as attachable.
bool isAttachable(const juce::Component& panel) {
  return static_cast<bool>(panel.getProperties().getWithDefault("attachable", true));
}

// An unset wrapper kind gives false before the kind is read. The answer decides whether detached
// windows stay on top.
bool runsAsPlugin() {
  if (isWrapperKindUnset()) return false;
  const int32_t kind = getWrapperKind();
  return kind != kWrapperStandalone && kind != kWrapperEngine && *runtimeContextFlag() == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

DetachableWindowManager::PanelEntry::PanelEntry() = default;
// Defined here because the header only forward-declares DetachedWindow ahead of PanelEntry, and
// unique_ptr needs the complete type to delete it.
DetachableWindowManager::PanelEntry::~PanelEntry() = default;

void DetachableWindowManager::PanelEntry::toFront() {
  if (window != nullptr) window->toFront(true);
}

DetachableWindowManager::DetachableWindowManager() = default;

DetachableWindowManager::~DetachableWindowManager() {
  for (auto* list : {&entries_, &retired_}) {
    for (auto& entry : *list) {
      // Panels may outlive the manager, so they must stop calling it.
      if (entry->panel != nullptr) entry->panel->removeComponentListener(this);
      // Destroyed while the entry is still whole: removing its content makes the window read
      // entry->panel. Left to the entry's destructor, the window would go last, after that member,
      // since it is declared first.
      entry->window.reset();
    }
  }
  entries_.clear();
  retired_.clear();
}

// Entries are held by pointer, so the reference returned here, and the one each window keeps, stay
// valid when the vector grows.
DetachableWindowManager::PanelEntry& DetachableWindowManager::findOrCreateEntry(
    const juce::String& name) {
  if (PanelEntry* entry = findByName(name)) return *entry;
  entries_.push_back(std::make_unique<PanelEntry>());
  entries_.back()->name = name;
  return *entries_.back();
}

juce::Rectangle<int> DetachableWindowManager::keptInside(juce::Rectangle<int> bounds,
                                                         juce::Rectangle<int> area) {
  if (area.isEmpty()) return bounds;
  // Never shrunk: what does not fit keeps its top left edges in sight.
  juce::Rectangle<int> moved = bounds;
  // With an area from 0 to 1000, a window 300 wide at 900 moves to min(900, 700) = 700. One 1200
  // wide gets min(900, -200) = -200, which max raises to 0, so its left edge shows.
  moved.setX(std::max(area.getX(), std::min(bounds.getX(), area.getRight() - bounds.getWidth())));
  moved.setY(std::max(area.getY(), std::min(bounds.getY(), area.getBottom() - bounds.getHeight())));
  return moved;
}

juce::Point<int> DetachableWindowManager::windowDecoration() {
  // A window that is not resizable has a one-pixel edge.
  return {2, kTitleBarHeight + 2};
}

// Searches current entries only, not retired ones. The entry found may have a null panel, if that
// was deleted.
DetachableWindowManager::PanelEntry* DetachableWindowManager::findByName(
    const juce::String& name) const {
  for (const auto& entry : entries_) {
    if (entry->name == name) return entry.get();
  }
  return nullptr;
}

void DetachableWindowManager::closeGroupMates(const juce::String& group, juce::Component* kept) {
  // Two empty groups would compare equal, so without this return showing one ungrouped panel would
  // delete the other attached ungrouped ones.
  if (group.isEmpty()) return;
  for (const auto& entry : entries_) {
    // Group mates in windows of their own do not compete for the slot and are left alone.
    if (!groupsMatch(group, entry->group) || entry->detached) continue;
    juce::Component* panel = entry->panel.getComponent();
    if (panel != nullptr && panel != kept) delete panel;
  }
}

void DetachableWindowManager::showPanel(juce::Component* panel, juce::Component* container,
                                        int zOrder, const juce::String& group,
                                        juce::ComponentBoundsConstrainer* constrainer,
                                        bool forceDetached,
                                        const std::function<void(juce::Component&)>& place) {
  // Owned from the start, so a constrainer the entry does not take over is deleted on return.
  std::unique_ptr<juce::ComponentBoundsConstrainer> given(constrainer);
  if (panel == nullptr) internalError(kDetachableWindowManagerSource, 190);
  PanelEntry& entry = findOrCreateEntry(panel->getName());

  bool centre = false;
  // Only the first showing of a panel that is not attachable gets here; later ones find the entry
  // detached and use the remembered place instead of centring.
  if (!isAttachable(*panel) && !entry.detached) {
    entry.detached = true;
    centre = container != nullptr;
  }
  if (juce::Component* old = entry.panel.getComponent()) {
    if (old == panel) internalError(kDetachableWindowManagerSource, 202);
    // Deleting the old panel makes its window post itself a message. When that arrives,
    // entry.panel already points to the new panel, so handleMessage keeps the window and it is
    // reused below.
    delete old;
  }
  entry.panel = panel;
  panel->addComponentListener(this);
  entry.slotContainer = container;
  // The caller must have given the panel its slot bounds before this call; attaching it later
  // restores them.
  entry.slotBounds = panel->getBounds();
  entry.zOrder = zOrder;
  entry.group = group;
  // The first constrainer given for a name stays. The window holds a plain pointer to it, so
  // replacing it here would leave an open window with a dangling one.
  if (entry.constrainer == nullptr) entry.constrainer = std::move(given);

  if (forceDetached) entry.detached = true;
  if (!entry.detached) {
    closeGroupMates(entry.group, panel);
    if (container != nullptr) container->addAndMakeVisible(panel, zOrder);
    return;
  }

  if (DetachedWindow* window = entry.window.get()) {
    // Placed anew, the window is out of sight while it takes its new size and place.
    const bool wasVisible = window->isVisible();
    if (place) window->setVisible(false);
    if (juce::Component* content = window->getContentComponent()) {
      // Setting the same component as non-owned only gives up ownership, so the clear that follows
      // detaches it; clearing owned content would delete it.
      window->setContentNonOwned(content, false);
      window->clearContentComponent();
    }
    window->setContentOwned(panel, true);
    panel->setVisible(true);
    if (place) {
      place(*window);
      // A window hidden before the call, for example by hideAllWindows, stays hidden.
      window->setVisible(wasVisible);
    } else if (main_ == nullptr) {
      // Grown with its new panel, it stays on the screen.
      if (const juce::Displays::Display* display =
              juce::Desktop::getInstance().getDisplays().getDisplayForRect(window->getBounds()))
        window->setBounds(keptInside(window->getBounds(), display->userArea));
    }
    return;
  }

  DetachedWindow* window = createWindow(entry);
  // On first detaching, the window opens near the panel's slot: a container at (100, 200) on the
  // screen with the panel at (10, 30) gives (110, 210), the title bar's 20 pixels being taken off
  // y. Without a peer the container has no meaningful screen position, so this is skipped.
  if (entry.windowBounds.getX() == kUnknown && container != nullptr &&
      container->getPeer() != nullptr) {
    const juce::BorderSize<int> border = window->getContentComponentBorder();
    const juce::Point<int> origin = container->getScreenPosition();
    entry.windowBounds = {origin.x + panel->getX(), origin.y + panel->getY() - kTitleBarHeight,
                          panel->getWidth() + border.getLeftAndRight(),
                          panel->getHeight() + border.getTopAndBottom() + kTitleBarHeight};
  }
  setUpWindow(*window, entry, isAttachable(*panel));
  if (place) {
    // `centre` is set only with a non-null container, so it is used here without a check.
    place(*window);
  } else if (centre && main_ == nullptr && container->isShowing()) {
    // Centred on its container, at its own size, on the screen.
    const juce::Point<int> middle =
        container->localPointToGlobal(container->getLocalBounds().getCentre());
    const juce::Displays::Display* display =
        juce::Desktop::getInstance().getDisplays().getDisplayForPoint(middle);
    const juce::Rectangle<int> b = window->getBounds().withCentre(middle);
    window->setBounds(display != nullptr ? keptInside(b, display->userArea) : b);
  } else if (centre) {
    window->centreAroundComponent(container, window->getWidth(), window->getHeight());
  }
  showWindow(*window, entry);
}

DetachedWindow* DetachableWindowManager::createWindow(PanelEntry& entry) {
  entry.window = std::make_unique<DetachedWindow>(&entry, this);
  return entry.window.get();
}

// Runs before the window is shown. The window first takes the panel's size, then any remembered
// bounds, and receives the panel last, because the panel is then resized to fit the window.
void DetachableWindowManager::setUpWindow(DetachedWindow& window, PanelEntry& entry,
                                          bool withAttachButton) {
  juce::Component* panel = entry.panel.getComponent();
  if (panel == nullptr) internalError(kDetachableWindowManagerSource, 50);
  // Only an entry with a constrainer gets a window the user can resize.
  if (entry.constrainer != nullptr) window.setResizable(true, true);
  if (entry.constrainer != nullptr) window.setConstrainer(entry.constrainer.get());
  if (withAttachButton && KvlLookAndFeel::hasInstance()) {
    window.attachButton_.reset(KvlLookAndFeel::getInstance().createAttachButton());
    window.attachButton_->addListener(&window);
    // The qualified call bypasses ResizableWindow's own versions, which warn against adding
    // children beside the content component.
    window.Component::addAndMakeVisible(*window.attachButton_);
  }
  if (panel->getWidth() > 0 && panel->getHeight() > 0) {
    window.setContentComponentSize(panel->getWidth(), panel->getHeight());
  }
  if (entry.windowBounds.getX() != kUnknown) {
    // A window the user cannot size takes its panel's size, which follows the zoom; only its
    // place is kept.
    if (entry.windowBounds.getWidth() < 0 || entry.constrainer == nullptr) {
      window.setTopLeftPosition(entry.windowBounds.getPosition());
    } else {
      window.setBounds(entry.windowBounds);
    }
    placeOnScreen(window);
  }
  window.setContentOwned(panel, false);
  // Placed by hand because resized() returns early until the window is marked as placed. A window
  // 300 wide puts the button at x = 256.
  if (window.attachButton_ != nullptr) window.attachButton_->setTopLeftPosition(window.getWidth() - 44, 1);
}

// Makes sure the title bar can be reached: the point tested lies halfway across the window and 10
// pixels down, the middle of the 20-pixel bar. A window whose point is inside the area is not
// moved by the cases below.
void DetachableWindowManager::placeOnScreen(DetachedWindow& window) {
  const juce::Rectangle<int> b = window.getBounds();
  juce::Rectangle<int> area;
  if (juce::Component* main = main_.getComponent()) {
    // Windows inside the main component use its local coordinates, so the area starts at 0, 0.
    area = {0, 0, main->getWidth(), main->getHeight()};
  } else {
    const juce::Point<int> probe(b.getX() + b.getWidth() / 2, b.getY() + 10);
    const juce::Displays& displays = juce::Desktop::getInstance().getDisplays();
    const juce::Displays::Display* display = displays.getDisplayForPoint(probe);
    if (display == nullptr) display = displays.getPrimaryDisplay();
    area = display != nullptr ? display->userArea : juce::Rectangle<int>(0, 0, b.getWidth(), b.getHeight());
  }
  const int px = b.getX() + b.getWidth() / 2;
  const int py = b.getY() + 10;
  const int q = b.getY() + 20;
  const auto insideX = [&](int x) { return area.getX() <= x && x < area.getRight(); };
  const auto insideY = [&](int y) { return area.getY() <= y && y < area.getBottom(); };
  if (!(insideX(px) && insideY(py))) {
    // Slightly too high: with the area's top at 0 and the window at y = -15, the point is at -5
    // but the bar's lower edge at 5, so a step of 10 to y = -5 brings the point inside.
    if (insideX(px) && py < area.getY() && insideY(q)) {
      window.setTopLeftPosition(b.getX(), b.getY() + 10);
    } else if (insideY(q) && area.getX() + b.getWidth() / 2 + 10 < area.getRight()) {
      window.setTopLeftPosition(area.getX() + 10, b.getY() + 10);
    } else {
      window.setTopLeftPosition(area.getX() + 20, area.getY() + 20);
    }
  }
  // On the desktop the whole window stays on the screen: it may have grown with the zoom
  // since it was left there.
  if (main_ == nullptr) window.setBounds(keptInside(window.getBounds(), area));
}

void DetachableWindowManager::showWindow(DetachedWindow& window, PanelEntry& entry) {
  if (juce::Component* main = main_.getComponent()) {
    main->addChildComponent(window, -1);
  } else {
    window.addToDesktop(window.getDesktopWindowStyleFlags());
  }
  window.setVisible(true);
  // Comes after setVisible because JUCE gives keyboard focus only to a component that is showing.
  if (juce::Component* panel = entry.panel.getComponent()) panel->grabKeyboardFocus();
  // Set last: until now resized() and moved() leave windowBounds alone, so the moves made during
  // set-up do not overwrite the remembered place.
  window.placed_ = true;
}

void DetachableWindowManager::setDetached(juce::Component* panel, bool attach) {
  if (panel == nullptr) internalError(kDetachableWindowManagerSource, 289);
  PanelEntry* entry = nullptr;
  for (const auto& e : entries_) {
    if (e->panel.getComponent() == panel) {
      entry = e.get();
      break;
    }
    // The caller may pass the window instead of the panel; it is exchanged for the window's panel.
    if (e->window.get() == panel) {
      if (e->panel == nullptr) internalError(kDetachableWindowManagerSource, 292);
      panel = e->panel.getComponent();
      entry = e.get();
      break;
    }
  }
  if (entry == nullptr) internalError(kDetachableWindowManagerSource, 290);
  if (entry->panel.getComponent() != panel) internalError(kDetachableWindowManagerSource, 292);
  // Nothing to do when the panel is already where it is wanted: attaching needs detached to be
  // true, detaching needs it false.
  if (attach != entry->detached) return;

  if (attach) {
    if (entry->panel == nullptr) internalError(kDetachableWindowManagerSource, 297);
    // The panel returns to a slot it may share, so attached mates are deleted first, as in
    // showPanel.
    closeGroupMates(entry->group, panel);
    panel->setVisible(false);
    if (DetachedWindow* window = entry->window.get()) {
      juce::Rectangle<int> b = window->getBounds();
      if (juce::Component* main = main_.getComponent()) {
        // Kept relative to the main component, because the next window will be its child and
        // setUpWindow applies these bounds in that space.
        b.setPosition(window->getScreenPosition() - main->getScreenPosition());
      } else {
        b.setPosition(window->getScreenPosition());
      }
      entry->windowBounds = b;
      window->setContentNonOwned(panel, false);
      window->clearContentComponent();
      entry->window.reset();
    }
    if (entry->slotBounds.getX() == kUnknown) {
      panel->setTopLeftPosition(0, 0);
    } else {
      panel->setBounds(entry->slotBounds);
    }
    // If the container is gone, the panel is left without a parent, which deletePanelsIn counts as
    // nowhere.
    if (juce::Component* container = entry->slotContainer.getComponent()) {
      container->addAndMakeVisible(panel, -1);
    }
    entry->detached = false;
    return;
  }

  if (entry->window != nullptr) return;
  // Must be read before setUpWindow, which resizes the panel to its window.
  entry->slotBounds = panel->getBounds();
  DetachedWindow* window = createWindow(*entry);
  if (entry->panel == nullptr) internalError(kDetachableWindowManagerSource, 50);
  setUpWindow(*window, *entry, true);
  if (juce::Component* container = entry->slotContainer.getComponent()) {
    container->removeChildComponent(panel);
  }
  window->setContentOwned(panel, false);
  entry->detached = true;
  showWindow(*window, *entry);
  window->toFront(true);
}

void DetachableWindowManager::setMainComponent(juce::Component* component) {
  if (component == main_.getComponent()) return;
  deleteAllPanels();
  main_ = component;
}

void DetachableWindowManager::deleteAllPanels() {
  for (const auto& entry : entries_) {
    if (juce::Component* panel = entry->panel.getComponent()) delete panel;
  }
  // The windows of the deleted panels are still open until their messages arrive, and they point
  // to these entries. Moving the entries to retired_ keeps them alive until the manager goes,
  // while the same names start afresh in entries_.
  for (auto& entry : entries_) retired_.push_back(std::move(entry));
  entries_.clear();
}

void DetachableWindowManager::hideAllWindows() {
  for (const auto& entry : entries_) {
    if (entry->window != nullptr && entry->window->isVisible()) entry->window->setVisible(false);
  }
}

// When "A" and "A:B" are both detached, attaching the first puts it in its slot and attaching the
// second then deletes it, so the last of a group remains.
void DetachableWindowManager::attachAll() {
  std::vector<juce::Component*> detached;
  for (const auto& entry : entries_) {
    if (entry->detached && entry->panel != nullptr) detached.push_back(entry->panel.getComponent());
  }
  for (juce::Component* panel : detached) {
    // Attaching one panel may delete another of its group.
    for (const auto& entry : entries_) {
      // A deleted panel is null in its entry, so its stale pointer matches no entry and is not
      // dereferenced.
      if (entry->panel.getComponent() == panel && entry->detached) setDetached(panel, true);
    }
  }
}

void DetachableWindowManager::deletePanelsIn(juce::Component* container) {
  // Safe pointers, because deleting one panel may delete another nested in it; that one is then
  // null, and deleting null does nothing.
  std::vector<juce::Component::SafePointer<juce::Component>> doomed;
  for (auto* list : {&entries_, &retired_}) {
    for (const auto& entry : *list) {
      juce::Component* panel = entry->panel.getComponent();
      if (panel == nullptr) continue;
      const bool inside = container != nullptr && container->isParentOf(panel);
      // With a null container this is the only test, so just the panels without a parent or
      // desktop window go.
      const bool nowhere = panel->getParentComponent() == nullptr && !panel->isOnDesktop();
      if (inside || nowhere) doomed.emplace_back(panel);
    }
  }
  for (auto& panel : doomed) delete panel.getComponent();
}

// Refreshes every window title, whichever panel was renamed. Entry names stay as registered, so a
// renamed panel is still found under its old name.
void DetachableWindowManager::componentNameChanged(juce::Component&) {
  for (const auto& entry : entries_) {
    if (entry->window != nullptr && entry->panel != nullptr) {
      entry->window->setName(entry->panel->getName());
    }
  }
}

// ---------------------------------------------------------------------------------------------

DetachedWindow::DetachedWindow(DetachableWindowManager::PanelEntry* entry,
                               DetachableWindowManager* manager)
    : juce::DocumentWindow(entry->name, juce::Colour(0xffe0e0e0), juce::DocumentWindow::closeButton,
                           false),
      entry_(entry),
      manager_(manager) {
  setTitleBarHeight(kTitleBarHeight);
  setDropShadowEnabled(false);
  // In a plugin the window stays above the host's own windows.
  setAlwaysOnTop(runsAsPlugin());
}

DetachedWindow::~DetachedWindow() {
  attachButton_.reset();
  // The panel belongs to whoever made it and outlives its window.
  if (juce::Component* content = getContentComponent()) {
    // setContentOwned made the base class the panel's owner; without giving that up here, the
    // window would delete the panel with itself.
    setContentNonOwned(content, false);
    clearContentComponent();
  }
}

// Closing deletes the panel, and the window follows through childrenChanged. The entry keeps its
// detached state and bounds, so the next panel of that name opens in a window at the same place.
void DetachedWindow::closeButtonPressed() {
  if (juce::Component* panel = entry_->panel.getComponent()) delete panel;
}

void DetachedWindow::childrenChanged() {
  juce::DocumentWindow::childrenChanged();
  if (entry_->panel != nullptr) setName(entry_->panel->getName());
  // Posted, because JUCE calls this in the middle of changing the child list, where the window
  // must not be deleted.
  postMessage(new ChildrenChangedMessage());
}

void DetachedWindow::handleMessage(const juce::Message& message) {
  if (dynamic_cast<const ChildrenChangedMessage*>(&message) == nullptr) return;
  // Every change of children posts the message, so only a panel that is really gone, and not yet
  // replaced, ends the window.
  if (entry_->panel != nullptr) return;
  if (entry_->window.get() == this) {
    // Released first so that the entry does not delete the window a second time; no member may be
    // touched after `delete this`.
    entry_->window.release();
    delete this;
  }
}

// Attaching destroys this window and its button, so neither may be used after the call.
void DetachedWindow::buttonClicked(juce::Button* button) {
  if (button == attachButton_.get()) manager_->setDetached(entry_->panel.getComponent(), true);
}

void DetachedWindow::rememberBounds() {
  if (placed_) entry_->windowBounds = getBounds();
}

void DetachedWindow::resized() {
  juce::DocumentWindow::resized();
  if (!placed_) return;
  if (attachButton_ != nullptr) attachButton_->setTopLeftPosition(getWidth() - 44, 1);
  rememberBounds();
}

bool DetachedWindow::keyPressed(const juce::KeyPress& key) {
  // The panel gets the key first; the window handles only what it refuses.
  if (juce::Component* panel = entry_->panel.getComponent())
    if (panel->keyPressed(key)) return true;
  return juce::DocumentWindow::keyPressed(key);
}

void DetachedWindow::moved() {
  juce::ResizableWindow::moved();
  rememberBounds();
}

}  // namespace vesk
