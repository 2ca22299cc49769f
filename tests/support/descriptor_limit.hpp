// Lowers the calling process's descriptor limit so that exactly `free` more descriptors
// can be opened. Meant for a forked child that shows what runs out of descriptors; the
// parent's limit is untouched. Returns false when the limit could not be set.
#pragma once

namespace tavro::testing {

bool leave_free_descriptors(int free);

}  // namespace tavro::testing
