#include "SignalTrap.h"
