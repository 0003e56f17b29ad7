// Panels that live either in a slot of the main window or in a window of their own, moved
// between the two by the user; the manager remembers each panel's place in its slot and its
// window's bounds by panel name.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

namespace vesk {

class DetachedWindow;
class WindowBarButton;

class DetachableWindowManager : private juce::ComponentListener {
 public:
  static constexpr int kUnknown = -10000;

  struct PanelEntry {
    PanelEntry();
    ~PanelEntry();
    // Brings the window of a detached panel to the front; nothing otherwise.
    void toFront();

    std::unique_ptr<DetachedWindow> window;
    juce::Rectangle<int> slotBounds{kUnknown, kUnknown, 0, 0};
    int zOrder = -1;
    juce::Rectangle<int> windowBounds{kUnknown, kUnknown, 0, 0};
    juce::String name;
    bool detached = false;
    std::unique_ptr<juce::ComponentBoundsConstrainer> constrainer;
    juce::String group;
    juce::Component::SafePointer<juce::Component> panel;
    juce::Component::SafePointer<juce::Component> slotContainer;
  };

  DetachableWindowManager();
  ~DetachableWindowManager() override;

  // What a panel's own window adds to the panel's size (its title bar and edges), before the
  // window manager's frame.
  static juce::Point<int> windowDecoration();
  // `bounds` moved, at its size, into `area`; where it is larger, its top or left edge lies on
  // the area's.
  static juce::Rectangle<int> keptInside(juce::Rectangle<int> bounds, juce::Rectangle<int> area);
  DetachableWindowManager(const DetachableWindowManager&) = delete;
  DetachableWindowManager& operator=(const DetachableWindowManager&) = delete;

  // Registers `panel` under its component name and shows it in `container` at `zOrder`, or in
  // its own window when it is detached, not attachable or `forceDetached`. Takes the
  // constrainer (may be null). A new window goes where `place` puts it, before it shows (a
  // window moved once shown flashes in between); without it, where it was last, or centred
  // on `container` the first time.
  void showPanel(juce::Component* panel, juce::Component* container, int zOrder,
                 const juce::String& group, juce::ComponentBoundsConstrainer* constrainer,
                 bool forceDetached,
                 const std::function<void(juce::Component& window)>& place = nullptr);
  // attach = false moves a registered panel (or the panel of a registered window) into its
  // own window; attach = true puts it back into its slot.
  void setDetached(juce::Component* panel, bool attach);
  PanelEntry* findByName(const juce::String& name) const;
  // Another main component deletes every panel and forgets every position.
  void setMainComponent(juce::Component* component);
  juce::Component* mainComponent() const { return main_.getComponent(); }
  // Hides the windows of detached panels; nothing is attached.
  void hideAllWindows();
  // Puts every detached panel back into its slot; its window goes.
  void attachAll();
  // Deletes every registered panel that lies inside `container`, or nowhere (neither in a
  // slot nor in a window): the panels of a console that is going.
  void deletePanelsIn(juce::Component* container);

  const std::vector<std::unique_ptr<PanelEntry>>& entries() const { return entries_; }

 private:
  friend class DetachedWindow;

  PanelEntry& findOrCreateEntry(const juce::String& name);
  void closeGroupMates(const juce::String& group, juce::Component* kept);
  void deleteAllPanels();
  DetachedWindow* createWindow(PanelEntry& entry);
  void setUpWindow(DetachedWindow& window, PanelEntry& entry, bool withAttachButton);
  void placeOnScreen(DetachedWindow& window);
  void showWindow(DetachedWindow& window, PanelEntry& entry);
  void componentNameChanged(juce::Component& component) override;

  std::vector<std::unique_ptr<PanelEntry>> entries_;
  std::vector<std::unique_ptr<PanelEntry>> retired_;
  juce::Component::SafePointer<juce::Component> main_;
};

// The window of a detached panel: a close button and, for attachable panels, an attach
// button in the title bar. It never deletes its panel; when the panel is deleted the window
// deletes itself on the next message.
class DetachedWindow : public juce::DocumentWindow,
                       public juce::MessageListener,
                       private juce::Button::Listener {
 public:
  struct ChildrenChangedMessage : juce::Message {};

  DetachedWindow(DetachableWindowManager::PanelEntry* entry, DetachableWindowManager* manager);
  ~DetachedWindow() override;

  WindowBarButton* attachButton() const { return attachButton_.get(); }
  bool isPlaced() const { return placed_; }

  void closeButtonPressed() override;
  void childrenChanged() override;
  void handleMessage(const juce::Message& message) override;
  void resized() override;
  void moved() override;
  // Keys the window itself receives (it has the keyboard when the user activates it by its
  // frame) go to its panel, as if the panel had them.
  bool keyPressed(const juce::KeyPress& key) override;

 private:
  friend class DetachableWindowManager;
  void buttonClicked(juce::Button* button) override;
  void rememberBounds();

  DetachableWindowManager::PanelEntry* entry_;
  DetachableWindowManager* manager_;
  std::unique_ptr<WindowBarButton> attachButton_;
  bool placed_ = false;
};

}  // namespace vesk
