// The few operating-system facilities whose form differs between Linux and
// macOS, behind one small interface. One source file per system implements it.
#pragma once
