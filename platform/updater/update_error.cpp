/*
 * Turns each Kind into its Swedish sentence. The detail is appended where the kind carries a
 * reason, and for NotWritable the folder sits in the middle of the sentence. NotConfigured and
 * Signature show no detail.
 */
#include "platform/updater/update_error.hpp"

namespace tavro::platform::updater {

std::string UpdateError::text() const {
  switch (kind) {
    case Kind::NotConfigured: return "uppdateringar är inte inställda i den här versionen";
    case Kind::Manifest: return "uppdateringsinformationen kunde inte läsas: " + detail;
    case Kind::Download: return "hämtningen misslyckades: " + detail;
    case Kind::Signature: return "paketets signatur kunde inte bekräftas";
    case Kind::Package: return "paketet är ogiltigt: " + detail;
    case Kind::NotWritable:
      return "Tavro kan inte skriva i programmappen " + detail +
             "; installera den nya versionen på samma sätt som den här";
    case Kind::Install: return "installationen misslyckades: " + detail;
  }
  // This is reached only for a value outside the listed kinds, and gives the bare detail.
  return detail;
}

}  // namespace tavro::platform::updater
