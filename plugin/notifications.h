// Short messages for the user: a queue that drops repeats, shows each message for a while and
// lets it expire, and the box inside the editor that shows them (the error stream without a
// display).
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "bas/mutex.h"
#include "plugin/pico_html_component.h"
#include "plugin/z_text_button.h"

namespace vesk {

struct NotificationMessage {
  int displaySeconds = 10;     // 0 or less: until dismissed
  int repeatGuardSeconds = 5;  // an equal message within this time is dropped
  std::string text;
  int id = -1;                 // -1: none

  // Defaults with the text formatted, cut to 1023 bytes (never inside a UTF-8 sequence).
  static NotificationMessage format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  // Posts a copy; the backend's answer.
  bool post(class NotificationBackend& backend) const;
};

class NotificationBackend {
 public:
  enum State { kNew = 0, kShown = 1, kExpired = 2 };
  static constexpr uint32_t kItemGuard = 0x74fe7400;
  static constexpr size_t kPurgeCount = 30;
  static constexpr time_t kPurgeAge = 300;

  struct Item {
    uint32_t guard = kItemGuard;
    std::unique_ptr<NotificationMessage> message;
    time_t postedAt = 0;
    time_t shownAt = 0;
    int state = kNew;
    int itemId = 0;
  };

  using Clock = std::function<time_t()>;

  // `clock` gives the time in whole seconds; the system's by default.
  explicit NotificationBackend(Clock clock = nullptr);
  virtual ~NotificationBackend();
  NotificationBackend(const NotificationBackend&) = delete;
  NotificationBackend& operator=(const NotificationBackend&) = delete;

  // True when accepted; a message equal to a pending one, or repeated within its guard, is
  // dropped.
  bool post(std::unique_ptr<NotificationMessage> message);
  void setState(int itemId, int state);
  // Hides every shown item whose message has this id, then ticks.
  void dismiss(int messageId);
  // Purges old expired items, shows new ones, expires those shown long enough.
  void tick();

  // A copy of the queue's state for inspection: (item id, state, text) in posting order.
  struct ItemView {
    int itemId;
    int state;
    std::string text;
  };
  std::vector<ItemView> items() const;

 protected:
  // True when the item is now on display.
  virtual bool show(Item& item) { (void)item; return true; }
  virtual void hide(Item& item, time_t secondsShown) { (void)item; (void)secondsShown; }
  time_t now() const { return clock_(); }
  mutable Mutex mutex_{true};

 private:
  static void checkItem(const Item& item);

  Clock clock_;
  std::list<Item> items_;
  int nextItemId_ = 1;
};

class JuceNotificationComponent;

// Shows the messages in a box inside the editor; its timer ticks the queue.
class JuceNotificationBackend : public NotificationBackend, private juce::Timer {
 public:
  static constexpr uint32_t kGuard = 0x92438882;
  static constexpr int kTickMs = 200;

  explicit JuceNotificationBackend(Clock clock = nullptr);
  ~JuceNotificationBackend() override;

  void startTicking() { startTimer(kTickMs); }
  // Puts the box into a new editor, made anew when the zoom changed; without a display the
  // box goes away and texts go to the error stream.
  void attachTo(juce::Component& editor, float zoom);
  JuceNotificationComponent* component() const { return component_.get(); }

 protected:
  bool show(Item& item) override;
  void hide(Item& item, time_t secondsShown) override;

 private:
  friend class JuceNotificationComponent;
  void timerCallback() override { tick(); }
  void checkGuard() const;

  uint32_t guard_ = kGuard;
  std::unique_ptr<JuceNotificationComponent> component_;
};

// One message: its plain text, escaped, in a small HTML view of fixed width, centred and as
// high as the text needs. The view opens no links.
class JuceNotificationItemComponent : public juce::Component,
                                      private PicoHtmlComponent::URLHandler {
 public:
  JuceNotificationItemComponent(int itemId, const juce::String& text, float zoom);
  int itemId() const { return itemId_; }
  // The message as given, before escaping.
  const juce::String& text() const { return text_; }
  const PicoHtmlComponent& view() const { return view_; }

 private:
  bool handleUrl(const juce::URL&) override { return true; }

  int itemId_;
  juce::String text_;
  PicoHtmlComponent view_;
};

class JuceNotificationComponent : public juce::Component, private juce::Button::Listener {
 public:
  JuceNotificationComponent(JuceNotificationBackend& backend, float zoom);
  ~JuceNotificationComponent() override;

  void add(std::unique_ptr<JuceNotificationItemComponent> item);
  // Deletes the item component of this item id; true when there was one.
  bool remove(int itemId);
  // Expires every shown item and hides the box.
  void dismissAll();
  void layOut();

  float zoom() const { return zoom_; }
  size_t itemCount() const { return items_.size(); }
  const JuceNotificationItemComponent* item(size_t i) const { return items_[i].get(); }
  ZTextButton& dismissButton() { return dismiss_; }

  void paint(juce::Graphics& g) override;
  void mouseDown(const juce::MouseEvent& e) override;

 private:
  void buttonClicked(juce::Button* button) override;

  std::vector<std::unique_ptr<JuceNotificationItemComponent>> items_;
  ZTextButton dismiss_{"Dismiss"};
  JuceNotificationBackend& backend_;
  float zoom_;
};

}  // namespace vesk
