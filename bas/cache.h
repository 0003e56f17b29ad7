// A process-wide tree of named nodes whose leaves own cached objects, shared by reference
// count. Used for prepared images; leaves are found by path and removed only by a flush.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bas/mutex.h"

namespace vesk {
namespace Cache {

class Node {
 public:
  Node(std::string name, Node* parent) : name(std::move(name)), parent(parent) {}
  // Clears the table only: whoever removes a node detaches and deletes its children first.
  virtual ~Node() { children.clear(); }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  virtual bool hasPayload() const { return false; }

  std::string name;
  // Byte-wise ordered, as std::string compares.
  std::map<std::string, Node*> children;
  Node* parent;
};

template <class T>
class Leaf : public Node {
 public:
  Leaf(std::string name, Node* parent, std::unique_ptr<T> payload)
      : Node(std::move(name), parent), payload(std::move(payload)) {}
  bool hasPayload() const override { return payload != nullptr; }
  std::unique_ptr<T> payload;
};

using CachePath = std::vector<std::string>;

class Root {
 public:
  static constexpr size_t kMaxDepth = 10;

  // Creates the process-wide root on the first reference.
  static Root& acquire();
  // The last release frees the root; the tree must have been flushed before.
  static void release();

  // Walks `path` from `node`, starting at index `from`, stopping at `to` or the path's end.
  // Missing names are created when `create`, else the walk gives null. Caller holds `mutex`.
  Node* findNode(const CachePath& path, Node* node, size_t from, size_t to, bool create);

  // The payload of the leaf at `path`, or null; valid until that path is stored again or
  // flushed. Takes the mutex.
  template <class T>
  T* findPayload(const CachePath& path) {
    MutexLock lock(mutex);
    auto* leaf = dynamic_cast<Leaf<T>*>(findNode(path, &rootNode, 0, path.size(), false));
    return leaf ? leaf->payload.get() : nullptr;
  }

  // Stores `payload` as the leaf at `path`, replacing a leaf of the same kind there. Takes
  // the mutex.
  template <class T>
  void store(const CachePath& path, std::unique_ptr<T> payload) {
    MutexLock lock(mutex);
    Node* parent = prepareStore(path, [](const Node* n) {
      return dynamic_cast<const Leaf<T>*>(n) != nullptr;
    });
    auto* leaf = new Leaf<T>(path.back(), parent, std::move(payload));
    parent->children[path.back()] = leaf;
  }

  // Deletes every leaf holding a payload below the node named by `path` (when it exists),
  // then every node left without children down to and including that node.
  void flush(const CachePath& path);

  Mutex mutex;
  Node rootNode{"r", nullptr};
  int64_t referenceCount = 0;

 private:
  Root() = default;
  ~Root();
  // Walks to the parent of the path's last name (creating) and frees an existing entry of that
  // name, which must be of the kind `isLeafKind` accepts and a child of that parent.
  Node* prepareStore(const CachePath& path, const std::function<bool(const Node*)>& isLeafKind);
};

}  // namespace Cache
}  // namespace vesk
