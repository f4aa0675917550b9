// Compiles the header on its own: it must not lean on what an earlier include brought in.
#include "oidc/jws.hpp"
