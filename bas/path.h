// File and folder names kept in parsed form (a list of names plus flags), so that joining,
// taking the parent, comparing and changing extensions never work on raw text. Whether a
// path names a folder is part of the value, chosen by whoever builds it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesk {

enum UserFolder : uint32_t;  // bas/user_folders.h

class Path {
 public:
  // The empty path: no root, relative, a file path, valid, no components.
  Path() = default;
  Path(const std::string& text, bool isFile);
  Path(const std::string& folder, const std::string& relative, bool isFile);
  Path(const std::string& folder, const std::string& subFolder, const std::string& name,
       bool isFile);
  // A copy of `dir` with `relative` appended as a file or a folder.
  Path(const Path& dir, const std::string& relative, bool isFile);
  // A user folder (kind 8, the program file, gives a file path).
  explicit Path(UserFolder kind);
  // The kind's text is always taken as a folder here.
  Path(UserFolder kind, const std::string& relative, bool isFile);
  Path(UserFolder kind, const std::string& subFolder, const std::string& name, bool isFile);

  // Replaces the absolute flag and the components; keeps the root and the folder flag.
  // A NUL byte makes the path invalid.
  void parse(const std::string& text);

  // "" for an invalid path. Folders end with "/" unless `suppressTrailingSeparator`.
  std::string str(bool suppressTrailingSeparator = false) const;

  // Joins a relative path; an absolute one replaces this one. Joining onto a file path, or
  // joining a path with a root or an invalid one, makes this path invalid.
  void append(const Path& other);
  void setFileName(const std::string& name);
  // Drops the last component; the path becomes a folder.
  void toParent();

  // Index 0 is the last component; "" when out of range.
  std::string componentFromEnd(uint32_t index) const;
  std::string stemFromEnd(uint32_t index) const;
  // The extension starts at the last dot that is not the name's first byte.
  std::string extension() const;
  bool hasExtension(const std::string& ext) const;
  bool removeExtension();
  // `ext` comes without its dot.
  void addExtension(const std::string& ext);

  // Resolves "." and ".."; leading ".." of a relative path stay, ".." at the root goes.
  void normalize();
  void makeAbsolute();
  // The process's current folder; the empty path when it cannot be read.
  static Path currentDirectory();

  bool operator==(const Path& other) const;
  bool operator!=(const Path& other) const { return !(*this == other); }
  // Total order: fewer components first, then root, components, absolute, folder.
  int compare(const Path& other) const;
  // This path is a prefix of `other` (same root and absolute flag).
  bool contains(const Path& other) const;

  // On-disk queries (bas/fstools.cc). An empty path names nothing.
  // The entry exists with this path's kind (folder or file).
  bool exists() const;
  bool isDirectoryOnDisk() const;
  // Removes the file or the empty folder; true when there is nothing of this kind to remove.
  bool remove() const;
  // Creates this folder and its missing parents.
  bool createDirectories() const;

  const std::string& root() const { return root_; }
  bool isAbsolute() const { return absolute_; }
  bool isDirectory() const { return directory_; }
  bool isValid() const { return invalid_ == 0; }
  // No components, no root and relative: file-system operations treat it as naming nothing.
  bool isEmpty() const { return components_.empty() && root_.empty() && !absolute_; }
  const std::vector<std::string>& components() const { return components_; }

 private:
  std::string root_;
  bool absolute_ = false;
  bool directory_ = false;
  int32_t invalid_ = 0;
  std::vector<std::string> components_;
};

}  // namespace vesk
