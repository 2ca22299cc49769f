// The updater's failures and their Swedish texts, which the page shows after
// "Uppdateringen gick inte att genomföra: ".
//
// Threads: plain values.
#pragma once

#include <string>

namespace tavro::platform::updater {

struct UpdateError {
  enum class Kind {
    NotConfigured,  // no valid public key was built in
    Manifest,       // the release manifest could not be fetched or read
    Download,       // the package could not be fetched
    Signature,      // the package's signature did not verify
    Package,        // the package is not an archive of the expected files
    NotWritable,    // the program folder cannot be written
    Install,        // writing or swapping in the new files failed
  };
  Kind kind = Kind::Download;
  std::string detail;  // the reason, or the folder for NotWritable

  std::string text() const;
  bool operator==(const UpdateError&) const = default;
};

}  // namespace tavro::platform::updater
