#include "app/core/json.h"
