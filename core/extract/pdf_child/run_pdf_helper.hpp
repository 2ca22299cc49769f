// The PDF child process: what the program does when started with "--extract-pdf" as
// its first argument. It reads one PDF through the PDF engine library, or recognises
// the text of one image file, writes one JSON answer on standard output and returns
// the exit code (0 for an answer, 2 for a failure). Protocol:
// docs/formats/pdf-child.md.
//
// Threads: call once, from the process's main thread, before any other work; nothing
// of GTK or the library store is touched.
#pragma once

#include <span>
#include <string>

namespace tavro::pdf_child {

// `args` are the arguments after "--extract-pdf". Standard output is moved aside
// first, so only the answer reaches it.
[[nodiscard]] int run_pdf_helper(std::span<const std::string> args) noexcept;

}  // namespace tavro::pdf_child
