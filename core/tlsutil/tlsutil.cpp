#include "core/tlsutil/tlsutil.h"
