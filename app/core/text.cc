#include "app/core/text.h"
