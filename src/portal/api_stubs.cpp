// Routes whose feature is not built yet. Each answers 501 "not implemented" in the
// plain-text error form.
//
// To build a feature's routes: define the handlers in the file named above its group
// (a WebBrowser method, as declared in web_browser.h) and delete their lines here. A
// handler defined in both places fails to link, so a forgotten line cannot go unnoticed.

#include "portal/web_browser.h"

#define QUORVANE_PORTAL_STUB(handler) \
  void WebBrowser::handler(const Request&, Response& res) { write_not_implemented(res); }

namespace quorvane::portal {

// Administration: bans, bootnode management, sub-administrators, page visibility, contract console: api_admin.cpp



// Messaging: files, rooms, nudges, peers: api_messaging.cpp (direct messages: api_dm.cpp, privacy: api_privacy.cpp)

}  // namespace quorvane::portal
