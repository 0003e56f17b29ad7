/*
 * Queues short texts and takes them from new through shown to expired, with the queue guarded by
 * one mutex. Posting only appends; a later tick hands new items to the virtual show, and hide is
 * called when their time is up or they are dismissed. The JUCE backend turns these calls into item
 * components stacked in one box, or into lines on the error stream while it has no box. A click on
 * the box reports back through setState, so that the queue learns what the user dismissed.
 */
#include "plugin/notifications.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <iostream>

#include "bas/error.h"
#include "bas/string_utils.h"
#include "plugin/gui_utils.h"
#include "plugin/xui.h"

namespace vesk {

namespace {

int px(float v) { return static_cast<int>(std::lround(v)); }

constexpr int kTooltipBackground = 0x1001b00;
constexpr int kTooltipText = 0x1001c00;
constexpr int kTooltipOutline = 0x1001c10;

}  // namespace

NotificationMessage NotificationMessage::format(const char* fmt, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, fmt);
  vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  NotificationMessage m;
  // The cut may split a UTF-8 sequence; the view must never see a broken one.
  m.text = strictUtf8(buffer);
  return m;
}

bool NotificationMessage::post(NotificationBackend& backend) const {
  return backend.post(std::make_unique<NotificationMessage>(*this));
}

NotificationBackend::NotificationBackend(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return time(nullptr); })) {}

NotificationBackend::~NotificationBackend() {
  MutexLock lock(mutex_);
  for (const Item& item : items_) checkItem(item);
  items_.clear();
}

// The guard is set when an Item is made and not changed afterwards, so another value means its
// memory was overwritten.
void NotificationBackend::checkItem(const Item& item) {
  if (item.guard != kItemGuard) reportCorruption(kItemGuard, item.guard);
}

// Two messages are equal when they share an id other than -1 or have the same text. An equal item
// blocks the new message until it has expired and the new message's own repeat guard has run out:
// with 5 seconds, a text posted at 100 and already expired is refused at 104 and accepted at 105.
bool NotificationBackend::post(std::unique_ptr<NotificationMessage> message) {
  if (!message) return false;
  MutexLock lock(mutex_);
  const time_t t = now();
  for (const Item& item : items_) {
    const NotificationMessage& old = *item.message;
    const bool sameId = old.id != -1 && old.id == message->id;
    const bool equal = sameId || old.text == message->text;
    if (!equal) continue;
    if (t - item.postedAt < message->repeatGuardSeconds || item.state != kExpired) return false;
  }
  Item item;
  item.message = std::move(message);
  item.postedAt = t;
  item.itemId = nextItemId_++;
  items_.push_back(std::move(item));
  return true;
}

void NotificationBackend::setState(int itemId, int state) {
  MutexLock lock(mutex_);
  for (Item& item : items_) {
    if (item.itemId == itemId) item.state = state;
  }
}

void NotificationBackend::dismiss(int messageId) {
  {
    MutexLock lock(mutex_);
    const time_t t = now();
    for (Item& item : items_) {
      if (item.message->id == messageId && item.state != kExpired) {
        // An item that was never shown still has shownAt 0 and reports zero seconds; marking it
        // expired keeps the tick below from showing it.
        hide(item, item.shownAt != 0 ? t - item.shownAt : 0);
        item.state = kExpired;
      }
    }
  }
  tick();
}

void NotificationBackend::tick() {
  MutexLock lock(mutex_);
  const time_t t = now();
  size_t n = items_.size();
  if (n != 0) {
    const time_t newest = items_.back().postedAt;
    for (auto it = items_.begin(); it != items_.end();) {
      checkItem(*it);
      // Age is measured against the newest post, not the clock. The count rule removes expired
      // items from the oldest on until 30 are left: of 32 expired ones the first two go. Items
      // that have not expired stay, however many there are.
      if (it->state == kExpired && (n > kPurgeCount || newest - it->postedAt > kPurgeAge)) {
        it = items_.erase(it);
        --n;
      } else {
        ++it;
      }
    }
  }
  for (Item& item : items_) {
    if (item.state == kNew) {
      item.shownAt = t;
      // If show returns false the item stays new, and the next tick tries again with a fresh
      // shownAt.
      if (show(item)) item.state = kShown;
    } else if (item.state == kShown) {
      const int shownFor = item.message->displaySeconds;
      // The comparison is strict: an item shown at 100 for 10 seconds is still up at 110 and
      // expires at 111.
      if (shownFor > 0 && t - item.shownAt > shownFor) {
        item.state = kExpired;
        hide(item, t - item.shownAt);
      }
    }
  }
}

std::vector<NotificationBackend::ItemView> NotificationBackend::items() const {
  MutexLock lock(mutex_);
  std::vector<ItemView> out;
  for (const Item& item : items_) out.push_back({item.itemId, item.state, item.message->text});
  return out;
}

JuceNotificationBackend::JuceNotificationBackend(Clock clock)
    : NotificationBackend(std::move(clock)) {}

JuceNotificationBackend::~JuceNotificationBackend() {
  component_.reset();
  checkGuard();
  stopTimer();
}

void JuceNotificationBackend::checkGuard() const {
  if (guard_ != kGuard) reportCorruption(kGuard, guard_);
}

bool JuceNotificationBackend::show(Item& item) {
  checkGuard();
  if (component_ == nullptr) {
    std::cerr << item.message->text << "\n";
    std::cerr.flush();
    // Counts as shown, so the item expires by time and holds back repeats just as it would in a
    // box.
    return true;
  }
  component_->add(std::make_unique<JuceNotificationItemComponent>(
      item.itemId, utf8ToString(item.message->text, true), component_->zoom()));
  return true;
}

void JuceNotificationBackend::hide(Item& item, time_t) {
  checkGuard();
  if (component_ == nullptr) return;
  // tick and dismiss call this with mutex_ held and setState locks it again, so the mutex must
  // stay recursive.
  if (component_->remove(item.itemId)) setState(item.itemId, kExpired);
}

void JuceNotificationBackend::attachTo(juce::Component& editor, float zoom) {
  if (!hasDisplay()) {
    component_.reset();
    return;
  }
  if (component_ == nullptr || component_->zoom() != zoom) {
    // The old box's messages stay queued and expire by time.
    component_ = std::make_unique<JuceNotificationComponent>(*this, zoom);
  }
  // Taking the box out first makes the add put it back in front of ordinary siblings, even if it
  // was already a child of this editor.
  editor.removeChildComponent(component_.get());
  editor.addChildComponent(component_.get());
  component_->layOut();
}

JuceNotificationItemComponent::JuceNotificationItemComponent(int itemId,
                                                             const juce::String& text,
                                                             float zoom)
    : itemId_(itemId), text_(text) {
  const auto margin = static_cast<float>(px(10 * zoom));
  view_.setMargins(margin, margin, margin, margin);
  view_.setDefaultFont(juce::Font(14.0f * zoom));
  view_.setDefaultColour(findColour(kTooltipText));
  view_.setJustification(juce::Justification::horizontallyCentred | juce::Justification::top);
  view_.setURLHandler(this);
  // The message is plain text: markup in it is shown as typed, never obeyed.
  view_.setText(juce::String::fromUTF8(escapeHtml(text.toStdString()).c_str()));
  // The width has to be set before fitHeight, because the wrapping of the text decides its height.
  view_.setSize(px(400 * zoom), 0);
  view_.fitHeight();
  addAndMakeVisible(view_);
  setSize(view_.getWidth(), view_.getHeight());
}

JuceNotificationComponent::JuceNotificationComponent(JuceNotificationBackend& backend,
                                                     float zoom)
    : backend_(backend), zoom_(zoom) {
  setOpaque(true);
  dismiss_.setSize(px(40 * zoom), px(18 * zoom));
  dismiss_.addListener(this);
  addChildComponent(dismiss_);
  layOut();
}

JuceNotificationComponent::~JuceNotificationComponent() { dismiss_.removeListener(this); }

void JuceNotificationComponent::add(std::unique_ptr<JuceNotificationItemComponent> item) {
  // A click anywhere on the box dismisses it, on a message's text too.
  item->setInterceptsMouseClicks(false, false);
  addAndMakeVisible(item.get());
  items_.push_back(std::move(item));
  layOut();
}

bool JuceNotificationComponent::remove(int itemId) {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if ((*it)->itemId() == itemId) {
      items_.erase(it);
      layOut();
      return true;
    }
  }
  return false;
}

void JuceNotificationComponent::dismissAll() {
  // The ids are copied first because clearing items_ deletes the components that hold them.
  // Without the state change, a message with no time limit would stay shown in the queue and go on
  // blocking equal posts.
  std::vector<int> ids;
  for (const auto& item : items_) ids.push_back(item->itemId());
  items_.clear();
  for (int id : ids) backend_.setState(id, NotificationBackend::kExpired);
  layOut();
}

// Stacks the items and sizes the box around them. At zoom 1 a single item 30 high sits at y = 2
// and leaves y at 34, so inside an editor the box is 404 by 42. As a desktop window it adds the
// button at y = 42 and becomes 65 high.
void JuceNotificationComponent::layOut() {
  const int m = px(2 * zoom_);
  int y = m;
  for (const auto& item : items_) {
    item->setTopLeftPosition(m, y);
    item->setVisible(true);
    y += item->getHeight() + m;
  }
  if (isOnDesktop()) {
    const int gap = px(8 * zoom_);
    dismiss_.setTopLeftPosition((px(400 * zoom_) + 2 * m - dismiss_.getWidth()) / 2, y + gap);
    dismiss_.setVisible(true);
    y += gap + px(5 * zoom_) + dismiss_.getHeight();
  } else {
    dismiss_.setVisible(false);
    y += px(8 * zoom_);
  }
  setSize(px(400 * zoom_) + 2 * m, y);
  setVisible(!items_.empty());
}

void JuceNotificationComponent::paint(juce::Graphics& g) {
  // The box is declared opaque, so it must cover all its pixels; a translucent theme colour is
  // therefore forced to full alpha.
  g.fillAll(findColour(kTooltipBackground).withAlpha(1.0f));
  g.setColour(findColour(kTooltipOutline));
  g.drawRect(getLocalBounds(), 1);
}

void JuceNotificationComponent::mouseDown(const juce::MouseEvent&) { dismissAll(); }

void JuceNotificationComponent::buttonClicked(juce::Button*) { dismissAll(); }

}  // namespace vesk
