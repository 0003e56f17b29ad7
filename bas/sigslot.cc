/*
 * Keeps both ends of a connection in step: a signal owns its connection objects, a target holds
 * only plain pointers back to its signals, and whichever is destroyed first makes the other drop
 * its entries.
 */
#include "bas/sigslot.h"

#include <algorithm>

namespace vesk::sigslot {

HasSlots::~HasSlots() {
  // slotDisconnect never touches senders_, so this loop's iterators stay valid.
  for (SignalBase* s : senders_) s->slotDisconnect(this);
  std::vector<SignalBase*>().swap(senders_);
}

void HasSlots::signalConnect(SignalBase* signal) {
  if (std::find(senders_.begin(), senders_.end(), signal) == senders_.end()) {
    senders_.push_back(signal);
  }
}

void HasSlots::signalDisconnect(SignalBase* signal) {
  senders_.erase(std::remove(senders_.begin(), senders_.end(), signal), senders_.end());
}

void SignalBase::disconnectAll() {
  for (ConnectionBase* c : connections_) {
    if (HasSlots* t = c->target()) t->signalDisconnect(this);
    delete c;
  }
  std::vector<ConnectionBase*>().swap(connections_);
}

void SignalBase::slotDisconnect(HasSlots* owner) {
  size_t kept = 0;
  for (ConnectionBase* c : connections_) {
    if (c->target() == owner) {
      delete c;
    } else {
      connections_[kept++] = c;
    }
  }
  connections_.resize(kept);
}

}  // namespace vesk::sigslot
