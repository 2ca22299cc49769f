/*
 * Makes chosen folders fail while every other folder lists as the system does. open() takes the
 * system's listing, and wrap() looks the path up in faults_: an open fault fails at once, and a
 * listing fault is handed to a Listing. The Listing counts the entries it hands out and ends with
 * the fault's error when that count reaches the fault's entries. Children are opened through the
 * owner's wrap() again, so faults set deeper in the tree apply to them. Looks are faulted
 * separately through look_faults_, and each Listing keeps a reference to its owner.
 */
#include "tests/support/failing_folders.hpp"

#include "platform/fs/file.hpp"

namespace tavro::testing {

class FailingFolders::Listing : public platform::FolderListing {
 public:
  Listing(const FailingFolders& owner, std::filesystem::path path,
          std::unique_ptr<platform::FolderListing> inner, std::optional<Fault> fault)
      : owner_(owner), path_(std::move(path)), inner_(std::move(inner)), fault_(fault) {}

  std::optional<platform::DirEntry> next() override {
    // Once the fault is reached, every later call ends here without touching the inner listing.
    // Example: with entries 2, two entries are handed out, then the third call returns nullopt and
    // error() reports the fault.
    if (fails_now()) return std::nullopt;
    auto entry = inner_->next();
    // Only entries actually handed out count; the inner listing's own end adds nothing.
    if (entry) ++seen_;
    return entry;
  }
  // The inner listing's own (a Directory passes files over unexamined), so a fault
  // counts the folders read before it.
  std::optional<std::string> next_folder_name() override {
    if (fails_now()) return std::nullopt;
    auto name = inner_->next_folder_name();
    if (name) ++seen_;
    return name;
  }
  std::expected<std::unique_ptr<platform::FolderListing>, std::error_code> open_child(
      std::string_view name) const override {
    return owner_.wrap(path_ / name, inner_->open_child(name));
  }
  std::expected<platform::FolderIdentity, std::error_code> identity() const override {
    return inner_->identity();
  }
  std::expected<void, std::error_code> remove_file(std::string_view name) const override {
    return inner_->remove_file(name);
  }
  // The fault's error takes precedence over whatever the inner listing reports.
  std::error_code error() const override { return error_ ? error_ : inner_->error(); }

 private:
  bool fails_now() {
    if (!fault_ || seen_ != fault_->entries) return false;
    error_ = std::make_error_code(fault_->error);
    return true;
  }

  const FailingFolders& owner_;
  std::filesystem::path path_;
  std::unique_ptr<platform::FolderListing> inner_;
  std::optional<Fault> fault_;
  std::size_t seen_ = 0;
  std::error_code error_;
};

void FailingFolders::fail_open(const std::filesystem::path& path, std::errc error) {
  // Replaces any earlier fault on the same path, so each path holds one fault at a time.
  faults_[path] = Fault{.on_open = true, .error = error};
}

void FailingFolders::fail_listing(const std::filesystem::path& path, std::size_t entries,
                                  std::errc error) {
  faults_[path] = Fault{.on_open = false, .entries = entries, .error = error};
}

void FailingFolders::fail_look(const std::filesystem::path& path, std::errc error) {
  look_faults_[path] = error;
}

void FailingFolders::heal() {
  faults_.clear();
  look_faults_.clear();
}

std::expected<platform::FolderLook, std::error_code> FailingFolders::look(
    const std::filesystem::path& path) {
  const auto it = look_faults_.find(path);
  if (it == look_faults_.end()) return platform::look_at_folder(path);
  const std::error_code error = std::make_error_code(it->second);
  if (platform::is_shortage_error(error)) return std::unexpected(error);
  return platform::is_unreadable_error(error) ? platform::FolderLook::Unreadable
                                              : platform::FolderLook::Missing;
}

std::expected<std::unique_ptr<platform::FolderListing>, std::error_code> FailingFolders::open(
    const std::filesystem::path& path) {
  return wrap(path, platform::system_folders().open(path));
}

std::expected<std::unique_ptr<platform::FolderListing>, std::error_code> FailingFolders::wrap(
    const std::filesystem::path& path,
    std::expected<std::unique_ptr<platform::FolderListing>, std::error_code> inner) const {
  // A real open failure passes through unchanged, so a fault only applies to a folder that did
  // open.
  if (!inner) return inner;
  std::optional<Fault> fault;
  if (const auto it = faults_.find(path); it != faults_.end()) {
    if (it->second.on_open) return std::unexpected(std::make_error_code(it->second.error));
    fault = it->second;
  }
  return std::make_unique<Listing>(*this, path, std::move(*inner), fault);
}

}  // namespace tavro::testing
