#include "core/extract/office_package_walk.hpp"

#include <utility>

#include "core/extract/document.hpp"
#include "core/extract/office_package.hpp"

namespace tavro {

bool is_element(const platform::XmlEvent& event) {
  return event.kind == platform::XmlEventKind::StartElement ||
         event.kind == platform::XmlEventKind::EmptyElement;
}

bool SkippedElement::skips(const platform::XmlEvent& event) {
  const bool named = (event.kind == platform::XmlEventKind::StartElement ||
                      event.kind == platform::XmlEventKind::EndElement) &&
                     xml_local_name(event.name) == local_name_;
  if (named && event.kind == platform::XmlEventKind::StartElement) {
    ++depth_;
    return true;
  }
  if (named) {
    if (depth_ > 0) --depth_;
    return true;
  }
  return depth_ > 0;
}

void TableRows::open_table() {
  if (depth_ > 0) {
    ++depth_;
  } else {
    rows_.clear();
    depth_ = 1;
  }
}

void TableRows::open_row() {
  if (depth_ == 1) row_.clear();
}

void TableRows::open_cell() {
  if (depth_ == 1) cell_.clear();
}

void TableRows::add_to_cell(std::string_view text) {
  if (!cell_.empty()) cell_ += ' ';
  cell_ += text;
}

void TableRows::close_cell() {
  if (depth_ == 1) row_.push_back(normalize_whitespace(std::exchange(cell_, {})));
}

void TableRows::close_row() {
  if (depth_ == 1) rows_.push_back(std::exchange(row_, {}));
}

std::optional<TableRows::Rows> TableRows::close_table() {
  if (depth_ > 1) {
    --depth_;
    return std::nullopt;
  }
  if (depth_ == 0) return std::nullopt;
  depth_ = 0;
  return std::exchange(rows_, {});
}

}  // namespace tavro
