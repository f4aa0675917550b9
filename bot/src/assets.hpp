#pragma once
// The page template and static files, compiled into the program from templates/ and static/.

#include <string_view>

namespace bot::assets {

std::string_view logs_page_template();
std::string_view logs_script();
std::string_view logs_style();

}  // namespace bot::assets
