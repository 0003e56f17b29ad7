/*
 * Keeps a reference-counted tree of named nodes and walks, fills and empties it by path. Lookup,
 * store and flush share one walker that steps down a name per level. A store first makes the
 * parents and clears the old leaf, while a flush removes payload leaves before it prunes the bare
 * nodes above them. The global mutex guards the root pointer and its count; the root's own mutex
 * guards the tree.
 */
#include "bas/cache.h"

#include "bas/error.h"

namespace vesk {
namespace Cache {

namespace {
Root* gRoot = nullptr;

// Children come before their parent in `out`, so flush can delete in list order and still read
// each leaf's `parent`.
void collectLeaves(Node* node, std::vector<Node*>& out) {
  for (auto& child : node->children) {
    if (child.second == nullptr) continue;
    collectLeaves(child.second, out);
    if (child.second->hasPayload()) out.push_back(child.second);
  }
}

// Deletes the nodes below `node` that are left without children or payload, bottom up.
void pruneEmpty(Node* node) {
  for (auto it = node->children.begin(); it != node->children.end();) {
    Node* child = it->second;
    if (child != nullptr) pruneEmpty(child);
    if (child == nullptr || (child->children.empty() && !child->hasPayload())) {
      it = node->children.erase(it);
      delete child;
    } else {
      ++it;
    }
  }
}
}  // namespace

Root& Root::acquire() {
  MutexLock lock(globalMutex());
  if (gRoot == nullptr) gRoot = new Root();
  ++gRoot->referenceCount;
  return *gRoot;
}

void Root::release() {
  MutexLock lock(globalMutex());
  if (gRoot == nullptr) return;
  if (--gRoot->referenceCount > 0) return;
  delete gRoot;
  gRoot = nullptr;
}

Root::~Root() { rootNode.children.clear(); }

Node* Root::findNode(const CachePath& path, Node* node, size_t from, size_t to, bool create) {
  for (size_t i = from;; ++i) {
    // Tested before the depth check, so a path of exactly 10 names passes and an 11th name is an
    // internal error.
    if (i == to || i == path.size()) return node;
    if (i >= kMaxDepth) internalError("bas/cache.cc", 283);
    auto it = node->children.find(path[i]);
    if (it != node->children.end()) {
      if (it->second == nullptr) internalError("bas/cache.cc", 300);
      node = it->second;
      continue;
    }
    if (!create) return nullptr;
    Node* child = new Node(path[i], node);
    node->children[path[i]] = child;
    node = child;
  }
}

Node* Root::prepareStore(const CachePath& path,
                         const std::function<bool(const Node*)>& isLeafKind) {
  if (path.empty()) internalError("bas/cache.cc", 283);
  // Stops one name short: for a/b/c it creates a and b and returns b.
  Node* parent = findNode(path, &rootNode, 0, path.size() - 1, true);
  auto it = parent->children.find(path.back());
  if (it != parent->children.end() && it->second != nullptr) {
    Node* old = it->second;
    if (!isLeafKind(old)) internalError("bas/cache.cc", 141);
    if (old->parent != parent) internalError("bas/cache.cc", 143);
    // The slot stays in the map holding null until store() fills it under the same lock.
    it->second = nullptr;
    delete old;
  }
  return parent;
}

void Root::flush(const CachePath& path) {
  MutexLock lock(mutex);
  Node* top = findNode(path, &rootNode, 0, path.size(), false);
  // An empty path resolves to the root node itself, so it flushes nothing.
  if (top == nullptr || top == &rootNode) return;
  std::vector<Node*> leaves;
  collectLeaves(top, leaves);
  for (Node* leaf : leaves) {
    leaf->parent->children.erase(leaf->name);
    leaf->parent = nullptr;
    delete leaf;
  }
  pruneEmpty(top);
  if (top->children.empty() && !top->hasPayload() && top->parent != nullptr) {
    top->parent->children.erase(top->name);
    delete top;
  }
}

}  // namespace Cache
}  // namespace vesk
