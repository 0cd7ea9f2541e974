// The session-key rule of HTML device drivers: a driver whose manifest asks
// for it acts only on requests that carry the session's key, which a page of
// another origin cannot know. Device requests, and what else acts on such a
// driver's device, ask here.
#pragma once

namespace zarvo {

class MagicContext;
class UZarvoManifest;

// True when the request's URL-decoded "session_key" is the session's key;
// else code is 2000059 (missing or empty) or 2000060 (wrong, or no session).
bool requestCarriesSessionKey(MagicContext& context, int& code);
// True when the manifest asks for no session key or the request carries it;
// else code as above.
bool manifestAdmitsRequest(const UZarvoManifest& manifest, MagicContext& context, int& code);

} // namespace zarvo
