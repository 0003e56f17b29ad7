#include "bas/path.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "bas/error.h"
#include "bas/string_utils.h"

#if defined(_WIN32)
#include <direct.h>

#include "bas/utftools.h"
#endif

namespace vesk {

namespace {

// Error locations of the file-system tools are reported under one file name so that they
// stay stable however the sources are split.
constexpr const char* kPathFile = "bas/fstools.cc";

// Position of the dot that starts the extension of `name`, or npos. A dot at index 0 (a
// hidden file such as ".config") never starts one.
size_t extensionDot(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::string::npos;
  return dot;
}

// Bytewise as unsigned bytes; a prefix sorts first.
int compareText(const std::string& a, const std::string& b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

Path::Path(const std::string& text, bool isFile) : directory_(!isFile) { parse(text); }

Path::Path(const std::string& folder, const std::string& relative, bool isFile)
    : Path(folder, false) {
  append(Path(relative, isFile));
}

Path::Path(const std::string& folder, const std::string& subFolder, const std::string& name,
           bool isFile)
    : Path(folder, false) {
  append(Path(subFolder, false));
  append(Path(name, isFile));
}

Path::Path(const Path& dir, const std::string& relative, bool isFile) : Path(dir) {
  append(Path(relative, isFile));
}

#if defined(_WIN32)

namespace {

inline bool isSeparator(char c) { return c == '/' || c == '\\'; }

// Bytes a Windows file name cannot hold.
bool validComponent(const std::string& c) {
  for (const char ch : c) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 32 || std::strchr("\"<>:/\\|?*", ch) != nullptr) return false;
  }
  return true;
}

}  // namespace

// Drive ("C:") and server ("\\name") roots; "/" and "\\" both separate.
void Path::parse(const std::string& text) {
  absolute_ = false;
  root_.clear();
  components_.clear();
  const size_t n = text.size();
  size_t i = 0;
  if (n >= 2 && text[1] == ':') {
    const char d = text[0];
    if (!((d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z'))) {
      invalid_ = 1;
      return;
    }
    root_ = text.substr(0, 2);
    i = 2;
  } else if (n >= 2 && isSeparator(text[0]) && isSeparator(text[1])) {
    i = 2;
    while (i < n && !isSeparator(text[i])) {
      if (static_cast<unsigned char>(text[i]) <= ' ') {
        invalid_ = 1;
        return;
      }
      ++i;
    }
    if (i == 2) {
      invalid_ = 1;
      return;
    }
    root_ = "\\\\" + text.substr(2, i - 2);
  }
  if (i < n && isSeparator(text[i])) {
    absolute_ = true;
    ++i;
  }
  while (i < n) {
    while (i < n && isSeparator(text[i])) ++i;
    const size_t start = i;
    while (i < n && !isSeparator(text[i])) ++i;
    if (i > start) {
      std::string c = text.substr(start, i - start);
      if (!validComponent(c)) {
        invalid_ = 1;
        components_.clear();
        return;
      }
      components_.push_back(std::move(c));
    }
  }
}

#else

void Path::parse(const std::string& text) {
  absolute_ = false;
  components_.clear();
  const size_t n = text.size();
  size_t i = 0;
  if (n > 0 && text[0] == '/') {
    absolute_ = true;
    i = 1;
  }
  while (i < n) {
    while (i < n && text[i] == '/') ++i;
    const size_t start = i;
    while (i < n && text[i] != '/') {
      if (text[i] == '\0') {
        invalid_ = 1;
        components_.clear();
        return;
      }
      ++i;
    }
    if (i > start) components_.push_back(text.substr(start, i - start));
  }
}

#endif

std::string Path::str(bool suppressTrailingSeparator) const {
#if defined(_WIN32)
  constexpr char kSeparator = '\\';
#else
  constexpr char kSeparator = '/';
#endif
  if (invalid_ != 0) return std::string();
  std::string s = root_;
  if (absolute_) s += kSeparator;
  for (size_t i = 0; i < components_.size(); ++i) {
    if (i > 0) s += kSeparator;
    s += components_[i];
  }
  if (directory_ && !suppressTrailingSeparator && (s.empty() || s.back() != kSeparator))
    s += kSeparator;
  return s;
}

void Path::append(const Path& other) {
  if (!other.root_.empty() || !directory_ || other.invalid_ != 0) {
    invalid_ = 1;
    return;
  }
  if (invalid_ != 0) return;
  if (other.absolute_) {
    *this = other;
    return;
  }
  if (other.components_.empty()) return;
  components_.insert(components_.end(), other.components_.begin(), other.components_.end());
  if (!other.directory_) directory_ = false;
}

void Path::setFileName(const std::string& name) {
#if defined(_WIN32)
  if (!validComponent(name)) {
#else
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
#endif
    invalid_ = 1;
    return;
  }
  if (!directory_ && !components_.empty()) {
    components_.back() = name;
    return;
  }
  directory_ = false;
  components_.push_back(name);
}

void Path::toParent() {
  if (components_.empty()) return;
  components_.pop_back();
  directory_ = true;
}

std::string Path::componentFromEnd(uint32_t index) const {
  if (index >= components_.size()) return std::string();
  return components_[components_.size() - 1 - index];
}

std::string Path::stemFromEnd(uint32_t index) const {
  std::string name = componentFromEnd(index);
  const size_t dot = extensionDot(name);
  if (dot != std::string::npos) name.resize(dot);
  return name;
}

std::string Path::extension() const {
  if (components_.empty()) return std::string();
  const std::string& name = components_.back();
  const size_t dot = extensionDot(name);
  if (dot == std::string::npos) return std::string();
  return name.substr(dot + 1);
}

bool Path::hasExtension(const std::string& ext) const {
  return equalsIgnoreCase(extension(), ext);
}

bool Path::removeExtension() {
  if (components_.empty()) return false;
  std::string& name = components_.back();
  const size_t dot = extensionDot(name);
  if (dot == std::string::npos) return false;
  name.resize(dot);
  return true;
}

void Path::addExtension(const std::string& ext) {
  if (!ext.empty() && ext[0] == '.') internalError(kPathFile, 697);
  // Without a name there is nothing to extend; callers always pass a named file.
  if (components_.empty()) return;
  components_.back() += '.';
  components_.back() += ext;
}

void Path::normalize() {
  std::vector<std::string> kept;
  kept.reserve(components_.size());
  for (std::string& c : components_) {
    if (c == ".") continue;
    if (c == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute_) {
        // Leading ".." of a relative path cannot be resolved without the current folder.
        kept.push_back(std::move(c));
      }
      // Above the root of an absolute path there is nothing: the ".." goes.
      continue;
    }
    kept.push_back(std::move(c));
  }
  components_ = std::move(kept);
}

void Path::makeAbsolute() {
  if (absolute_) return;
  Path result = currentDirectory();
  if (result.invalid_ != 0) return;
  result.append(*this);
  *this = std::move(result);
}

Path Path::currentDirectory() {
#if defined(_WIN32)
  wchar_t* cwd = _wgetcwd(nullptr, 0);
  if (cwd == nullptr) return Path();
  const std::string text = wideToUtf8(cwd);
  free(cwd);
  return Path(text, false);
#else
  std::vector<char> buf(1024);
  for (;;) {
    if (getcwd(buf.data(), buf.size()) != nullptr) return Path(std::string(buf.data()), false);
    if (errno != ERANGE || buf.size() >= (1u << 20)) return Path();
    buf.resize(buf.size() * 2);
  }
#endif
}

bool Path::operator==(const Path& other) const {
  return components_.size() == other.components_.size() && root_ == other.root_ &&
         components_ == other.components_ && absolute_ == other.absolute_ &&
         directory_ == other.directory_;
}

int Path::compare(const Path& other) const {
  if (components_.size() != other.components_.size()) {
    return components_.size() < other.components_.size() ? -1 : 1;
  }
  if (const int c = compareText(root_, other.root_)) return c;
  for (size_t i = 0; i < components_.size(); ++i) {
    if (const int c = compareText(components_[i], other.components_[i])) return c;
  }
  if (absolute_ != other.absolute_) return absolute_ ? -1 : 1;
  if (directory_ != other.directory_) return directory_ ? -1 : 1;
  return 0;
}

bool Path::contains(const Path& other) const {
  if (root_ != other.root_ || absolute_ != other.absolute_) return false;
  if (other.components_.size() < components_.size()) return false;
  for (size_t i = 0; i < components_.size(); ++i) {
    if (components_[i] != other.components_[i]) return false;
  }
  return true;
}

}  // namespace vesk
