#pragma once
// The report contract: every record of the diagnostic report and the bodies exchanged with the
// check server. Plain structures with their defaults; their JSON form is in contract/json.h.
//
// Conventions of the records:
//  - a Text, a nested record (std::optional<Record>) and a List may be absent; the ones the
//    program always fills start present (empty text, empty list, a new record);
//  - elements of a List may be absent; iterate the present ones with Present(list);
//  - measurements that may be missing are std::optional, never sentinel numbers.
#include "contract/environment_records.h"  // IWYU pragma: export
#include "contract/field_types.h"          // IWYU pragma: export
#include "contract/instant.h"              // IWYU pragma: export
#include "contract/measurement_records.h"  // IWYU pragma: export
#include "contract/monitor_records.h"      // IWYU pragma: export
#include "contract/report_document.h"      // IWYU pragma: export
#include "contract/server_records.h"       // IWYU pragma: export
#include "contract/share_response.h"       // IWYU pragma: export
