#include "Spawner.h"
