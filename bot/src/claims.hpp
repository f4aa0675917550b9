#pragma once
// The signed-in user's claims and the OpenID Connect settings, as the platform's web programs
// share them.

#include "common/auth.hpp"

namespace bot {

using UserClaims = common::auth::UserClaims;
using OidcConfig = common::auth::OidcConfig;

}  // namespace bot
