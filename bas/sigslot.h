// Single-threaded signals and slots: a producer owns a typed signal of 0, 1 or 2 arguments,
// a consumer derives from HasSlots and connects member functions to it. Each side remembers
// the other, so destroying either one first removes the connections safely.
#pragma once

#include <cstddef>
#include <type_traits>
#include <vector>

namespace vesk::sigslot {

// Where a multi-threaded policy would lock. Signals are used by one thread at a time (the
// audio thread emits the MIDI parser's, and nobody connects while audio runs), so these do
// nothing.
inline void emitLock(void*) {}
inline void emitUnlock(void*) {}
inline void connectLock(void*) {}
inline void connectUnlock(void*) {}

class SignalBase;

// Base of every object with slots.
class HasSlots {
 public:
  HasSlots() = default;
  // Removes every connection of this object from the signals that hold one.
  virtual ~HasSlots();
  HasSlots(const HasSlots&) = delete;
  HasSlots& operator=(const HasSlots&) = delete;

  // Records a signal that holds a connection to this object (once per signal).
  void signalConnect(SignalBase* signal);
  // Forgets a signal that is going away.
  void signalDisconnect(SignalBase* signal);

  // The signals holding connections to this object, each once.
  const std::vector<SignalBase*>& senders() const { return senders_; }

 private:
  std::vector<SignalBase*> senders_;
};

class ConnectionBase {
 public:
  // Null when the connection has no target.
  virtual HasSlots* target() const = 0;
  // The same member function bound to `newTarget` (when it is of the target class; null
  // target otherwise), or to the same target when `newTarget` is null.
  virtual ConnectionBase* duplicate(HasSlots* newTarget) const = 0;
  virtual ~ConnectionBase() = default;
};

// The part common to all signals: the connections, in the order they were made.
class SignalBase {
 public:
  SignalBase() = default;
  SignalBase(const SignalBase&) = delete;
  SignalBase& operator=(const SignalBase&) = delete;

  // Tells every target to forget this signal and deletes the connections.
  void disconnectAll();
  // Deletes the connections to `owner`, keeping the others in order.
  void slotDisconnect(HasSlots* owner);

  std::size_t connectionCount() const { return connections_.size(); }

 protected:
  ~SignalBase() { disconnectAll(); }
  // Appends `c` unless an equal connection exists (then `c` is deleted).
  template <class Conn>
  void add(Conn* c);

  std::vector<ConnectionBase*> connections_;
};

template <class Conn>
void SignalBase::add(Conn* c) {
  for (ConnectionBase* existing : connections_) {
    const auto* same = dynamic_cast<const Conn*>(existing);
    if (same != nullptr && same->sameAs(*c)) {
      delete c;
      return;
    }
  }
  connections_.push_back(c);
  if (HasSlots* t = c->target()) t->signalConnect(this);
}

namespace detail {

template <class T>
struct Identity {
  using type = T;
};

// The connection kind of a signal with Args, whatever the target class.
template <class... Args>
class TypedConnection : public ConnectionBase {
 public:
  virtual void emit(Args... args) = 0;
};

// A connection to a member function of a target of class T.
template <class T, class... Args>
class BoundConnection final : public TypedConnection<Args...> {
 public:
  static_assert(std::is_base_of_v<HasSlots, T>, "slot owners derive from sigslot::HasSlots");
  using Method = void (T::*)(Args...);

  BoundConnection(T* target, Method method) : target_(target), method_(method) {}

  HasSlots* target() const override { return target_; }
  BoundConnection* duplicate(HasSlots* newTarget) const override {
    return new BoundConnection(newTarget != nullptr ? dynamic_cast<T*>(newTarget) : target_,
                               method_);
  }
  void emit(Args... args) override { (target_->*method_)(args...); }
  bool sameAs(const BoundConnection& o) const {
    return target_ == o.target_ && method_ == o.method_;
  }

 private:
  T* target_;
  Method method_;
};

// A signal whose slots take Args, passed as declared (references stay references).
template <class... Args>
class Signal : public SignalBase {
 public:
  // Connects a member function of `target` (of its class or a base of it); connecting the
  // same target and member function again does nothing.
  template <class T>
  void connect(T* target, typename Identity<void (T::*)(Args...)>::type method) {
    connectLock(this);
    add(new BoundConnection<T, Args...>(target, method));
    connectUnlock(this);
  }

  // Calls every connected member function in connection order. Slots must not connect to,
  // disconnect from or destroy this signal or its targets while it emits.
  void emit(Args... args) {
    emitLock(this);
    for (std::size_t i = 0; i < connections_.size(); ++i) {
      static_cast<TypedConnection<Args...>*>(connections_[i])->emit(args...);
    }
    emitUnlock(this);
  }
};

}  // namespace detail

using Signal0 = detail::Signal<>;
template <class A>
using Signal1 = detail::Signal<A>;
template <class A, class B>
using Signal2 = detail::Signal<A, B>;

using ConnectionBase0 = detail::TypedConnection<>;
template <class A>
using ConnectionBase1 = detail::TypedConnection<A>;
template <class A, class B>
using ConnectionBase2 = detail::TypedConnection<A, B>;
template <class T>
using Connection0 = detail::BoundConnection<T>;
template <class T, class A>
using Connection1 = detail::BoundConnection<T, A>;
template <class T, class A, class B>
using Connection2 = detail::BoundConnection<T, A, B>;

}  // namespace vesk::sigslot
