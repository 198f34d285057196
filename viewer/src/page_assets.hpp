// The page's fixed parts, from viewer.css, viewer.js and body.html, compiled in.
#pragma once

#include <string_view>

namespace cpchsim::viewer {

std::string_view page_style();
std::string_view page_script();
std::string_view page_body();

}  // namespace cpchsim::viewer
