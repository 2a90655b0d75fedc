#include "app/core/date_time.h"
