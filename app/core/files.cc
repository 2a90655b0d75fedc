#include "app/core/files.h"
