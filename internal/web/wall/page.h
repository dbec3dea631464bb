// The wall's and the keeper's pages' sources, built into the binary from internal/web/wall/page.
#pragma once

#include <string_view>

namespace stage_wall::web::wall {

// The page, with /*TITLE*/, /*STYLE*/, /*PAGING*/, /*SCRIPT*/ and /*DATA*/ to fill in.
extern const std::string_view kWallHtml;
extern const std::string_view kWallCss;
extern const std::string_view kPagingJs;  // runs before kWallJs, which uses it
extern const std::string_view kWallJs;
extern const std::string_view kWallIconSvg;
extern const std::string_view kWallIconPng;
extern const std::string_view kWallFavicon;
// The keeper's page, with /*TITLE*/, /*STYLE*/, /*RESULT*/, /*CONTENT*/ and /*SCRIPT*/.
extern const std::string_view kCheckHtml;
extern const std::string_view kCheckCss;  // follows kWallCss
extern const std::string_view kCheckJs;

}  // namespace stage_wall::web::wall
