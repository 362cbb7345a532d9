#pragma once
// The web client embedded at build time (library velmor_web_client): the folder named by
// VELMOR_WEB_CLIENT_DIR, or the fixture web client when that is empty.
#include "context/asset_table.hpp"

namespace velmor::context {

AssetTable embedded_web_client();

}  // namespace velmor::context
