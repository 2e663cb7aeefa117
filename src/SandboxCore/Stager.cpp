#include "Stager.h"
