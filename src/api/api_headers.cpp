// Compiles every public header of the check-server client on its own.
#include "api/check_api.h"
#include "api/family_policy.h"
#include "api/http_error.h"
#include "api/start_info.h"
#include "api/http_client.h"
#include "api/http_connection.h"
#include "api/http_exchange.h"
#include "api/tls_client.h"
