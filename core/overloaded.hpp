// Overloaded{lambdas...}: one visitor for std::visit out of several lambdas.
#pragma once

namespace tavro {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace tavro
