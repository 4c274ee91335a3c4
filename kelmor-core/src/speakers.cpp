#include "speakers.h"
