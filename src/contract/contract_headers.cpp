// Compiles every public header of the contract on its own.
#include "contract/json.h"
#include "contract/json_document.h"
#include "contract/json_fields.h"
#include "contract/report.h"
#include "contract/report_tables.h"
