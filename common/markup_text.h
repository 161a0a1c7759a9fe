// Text placed in HTML or SVG (the client's picture, the prober's page).
#pragma once

#include <string>
#include <string_view>

// `text` with &, <, >, " and ' written as character references, so that it
// stands as text in an element or a quoted attribute.
std::string markup_escaped(std::string_view text);
