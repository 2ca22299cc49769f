#include "core/index/root_mounts.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/store/settings.hpp"
#include "core/unicode.hpp"
#include "platform/fs/directory.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/mounts.hpp"

namespace tavro {
namespace {

void sort_unique(std::vector<std::string>& paths) {
  std::ranges::sort(paths);
  const auto [first, last] = std::ranges::unique(paths);
  paths.erase(first, last);
}

bool contains(const std::vector<std::string>& sorted, std::string_view rel) {
  return std::ranges::binary_search(sorted, rel);
}

// Whether `rel` lies strictly inside `folder`.
bool lies_in(std::string_view folder, std::string_view rel) {
  return rel.size() > folder.size() && rel.starts_with(folder) && rel[folder.size()] == '/';
}

platform::Folders& or_system(platform::Folders* folders) {
  return folders != nullptr ? *folders : platform::system_folders();
}

// Whether the folder answers a listing. A stick pulled without unmounting, a share that
// dropped, or rights taken away leave the folder there as the system remembers it while
// reading it fails. Only the first entries are read: a look, not a walk. The error when
// this process lacked the descriptors or memory to tell.
std::expected<bool, std::error_code> folder_reads(platform::Folders& folders,
                                                  const std::filesystem::path& folder) {
  auto listing = folders.open(folder);
  if (!listing) {
    if (platform::is_shortage_error(listing.error())) return std::unexpected(listing.error());
    return !platform::is_unreadable_error(listing.error());
  }
  (void)(*listing)->next();
  const std::error_code error = (*listing)->error();
  if (platform::is_shortage_error(error)) return std::unexpected(error);
  return !platform::is_unreadable_error(error);
}

// A record that is not a JSON array of texts reads as empty: nothing is remembered.
LibraryResult<std::vector<std::string>> load_record(Store& store,
                                                    std::string_view key = ROOT_MOUNTS_KEY) {
  const auto text = TAVRO_TRY(get_setting(store, key));
  std::vector<std::string> paths;
  if (!text) return paths;
  const auto json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_array()) return paths;
  for (const auto& item : json) {
    if (!item.is_string()) return std::vector<std::string>{};
    paths.push_back(item.get<std::string>());
  }
  sort_unique(paths);
  return paths;
}

// The machine's mount table, or why it could not be read.
std::expected<std::vector<std::filesystem::path>, std::error_code> mount_table(
    const MountPoints& mounts) {
  return mounts ? mounts() : platform::mount_points();
}

// The mount points at or below `root`, relative to it ("" for the root itself), sorted.
// A name that is not UTF-8 is left out: the walk never enters such a folder.
std::vector<std::string> mounts_at_or_below(const std::filesystem::path& root,
                                            const std::vector<std::filesystem::path>& table) {
  std::error_code ec;
  std::filesystem::path top = std::filesystem::canonical(root, ec);
  if (ec) top = std::filesystem::absolute(root, ec).lexically_normal();
  std::vector<std::string> found;
  for (const auto& point : table) {
    const std::filesystem::path rel = point.lexically_normal().lexically_relative(top);
    if (rel.empty() || *rel.begin() == "..") continue;
    std::string text = rel == "." ? std::string() : rel.generic_string();
    if (!is_valid_utf8(std::string_view(text))) continue;
    found.push_back(std::move(text));
  }
  sort_unique(found);
  return found;
}

// The presence of `root` against `known`, the folders at or below it taken for mount
// points (the record, or more); `remembered` is left to the caller. A look this process
// lacked the resources for says nothing: only `shortage` is set.
RootPresence presence_against(const std::filesystem::path& root,
                              const std::vector<std::string>& known, const MountPoints& mounts,
                              platform::Folders& folders) {
  RootPresence presence;
  const auto short_of = [](std::error_code error) {
    RootPresence none;
    none.shortage = error;
    return none;
  };
  const auto look = folders.look(root);
  if (!look) return short_of(look.error());
  if (*look != platform::FolderLook::Folder) {
    // A look that fails otherwise than finding nothing there is the root that cannot be
    // read, as a listing that fails.
    presence.read_failed = *look == platform::FolderLook::Unreadable;
    return presence;
  }
  // A table that cannot be read tells no drive gone: it is a look that failed.
  const auto table = mount_table(mounts);
  if (!table) return short_of(table.error());
  const std::vector<std::string> mounted = mounts_at_or_below(root, *table);
  // The root's own drive is gone: what is left is the empty folder it was mounted on.
  if (contains(known, "") && !contains(mounted, "")) return presence;
  const auto reads = folder_reads(folders, root);
  if (!reads) return short_of(reads.error());
  if (!*reads) {
    presence.read_failed = true;
    return presence;
  }
  presence.available = true;
  presence.looked_available = true;

  for (const auto& rel : known) {
    if (rel.empty() || contains(mounted, rel)) continue;
    const auto below = folders.look(root / rel);
    if (!below) return short_of(below.error());
    if (*below == platform::FolderLook::Folder) presence.unmounted.push_back(rel);
  }
  presence.to_remember = mounted;
  for (const auto& rel : known) {
    if (contains(mounted, rel)) continue;
    const bool kept = std::ranges::any_of(presence.unmounted, [&rel](const std::string& gone) {
      return gone == rel || lies_in(gone, rel);
    });
    if (kept) presence.to_remember.push_back(rel);
  }
  sort_unique(presence.to_remember);
  return presence;
}

}  // namespace

bool RootPresence::root_unreadable() const { return contains(unreadable, ""); }

LibraryResult<RootPresence> look_at_root(Store& store, const std::filesystem::path& root,
                                         const MountPoints& mounts, platform::Folders* folders) {
  std::vector<std::string> unreadable = TAVRO_TRY(load_record(store, ROOT_UNREADABLE_KEY));
  std::vector<std::string> remembered = TAVRO_TRY(load_record(store));
  const bool missing_recorded = TAVRO_TRY(get_setting(store, ROOT_MISSING_KEY)).has_value();
  platform::Folders& looks = or_system(folders);
  RootPresence presence = presence_against(root, remembered, mounts, looks);
  // A root that is not there has no drives below it to tell of.
  if (presence.available || presence.read_failed || presence.shortage) {
    presence.remembered = std::move(remembered);
  } else if (const auto look = looks.look(root); !look) {
    presence.shortage = look.error();
    presence.remembered = std::move(remembered);
  } else if (*look == platform::FolderLook::Folder) {
    presence.remembered = std::move(remembered);
  }
  presence.unreadable = std::move(unreadable);
  presence.missing_recorded = missing_recorded;
  return presence;
}

LibraryResult<RootPresence> find_root_presence(Store& store, const std::filesystem::path& root,
                                               const MountPoints& mounts,
                                               platform::Folders* folders) {
  RootPresence presence = TAVRO_TRY(look_at_root(store, root, mounts, folders));
  if (presence.available && presence.recorded_away()) {
    presence.available = false;
    presence.unmounted.clear();
  }
  return presence;
}

RootPresence look_again(const std::filesystem::path& root, const RootPresence& first,
                        const MountPoints& mounts, platform::Folders* folders) {
  // What the first look found mounted counts as known: a drive mounted since the record
  // was written and gone since the first look is as gone as a remembered one.
  RootPresence again = presence_against(root, first.to_remember, mounts, or_system(folders));
  again.remembered = first.remembered;
  again.unreadable = first.unreadable;
  again.missing_recorded = first.missing_recorded;
  return again;
}

LibraryResult<void> remember_root_mounts(Store& store, const RootPresence& presence) {
  if (presence.to_remember == presence.remembered) return {};
  if (presence.to_remember.empty()) return forget_root_mounts(store);
  TAVRO_TRY(set_setting(store, ROOT_MOUNTS_KEY, nlohmann::json(presence.to_remember).dump()));
  return {};
}

LibraryResult<bool> remember_root_away(Store& store, const RootPresence& presence,
                                       std::vector<std::string> folders, bool root_missing) {
  sort_unique(folders);
  bool changed = false;
  if (folders != presence.unreadable) {
    if (folders.empty()) {
      TAVRO_TRY(delete_setting(store, ROOT_UNREADABLE_KEY));
    } else {
      TAVRO_TRY(set_setting(store, ROOT_UNREADABLE_KEY, nlohmann::json(folders).dump()));
    }
    changed = true;
  }
  if (root_missing != presence.missing_recorded) {
    if (root_missing) {
      TAVRO_TRY(set_setting(store, ROOT_MISSING_KEY, "1"));
    } else {
      TAVRO_TRY(delete_setting(store, ROOT_MISSING_KEY));
    }
    changed = true;
  }
  return changed;
}

LibraryResult<void> forget_root_mounts(Store& store) {
  TAVRO_TRY(delete_setting(store, ROOT_MOUNTS_KEY));
  TAVRO_TRY(delete_setting(store, ROOT_UNREADABLE_KEY));
  TAVRO_TRY(delete_setting(store, ROOT_MISSING_KEY));
  return {};
}

LibraryResult<DriveCheck> DriveCheck::load(Store& store, const std::filesystem::path& root,
                                           MountPoints mounts, platform::Folders* folders) {
  std::vector<std::string> known = TAVRO_TRY(load_record(store));
  // A drive mounted since the record was written and gone before the queue is read is
  // as away as a remembered one. A table that cannot be read says nothing of either.
  const auto table = mount_table(mounts);
  if (!table) return std::unexpected(LibraryError::shortage(table.error()));
  const std::vector<std::string> mounted = mounts_at_or_below(root, *table);
  known.insert(known.end(), mounted.begin(), mounted.end());
  sort_unique(known);
  std::vector<std::string> unreadable = TAVRO_TRY(load_record(store, ROOT_UNREADABLE_KEY));
  return DriveCheck(root, std::move(known), std::move(unreadable), std::move(mounts),
                    or_system(folders));
}

std::expected<DriveCheck::Away, std::error_code> DriveCheck::is_away(
    std::string_view rel_path) const {
  // The record alone says no more of the file's place than that it waits: a root that
  // refuses its listing may still give its files by name.
  const auto holds = [rel_path](const std::string& folder) {
    return folder.empty() || lies_in(folder, rel_path);
  };
  if (std::ranges::any_of(unreadable_, holds)) return Away::folder;
  const RootPresence now = presence_against(root_, known_, mounts_, *folders_);
  if (now.shortage) return std::unexpected(now.shortage);
  if (!now.available) return Away::root;
  const bool drive_gone = std::ranges::any_of(
      now.unmounted, [rel_path](const std::string& gone) { return lies_in(gone, rel_path); });
  return drive_gone ? Away::folder : Away::no;
}

}  // namespace tavro
