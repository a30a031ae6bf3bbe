/*
 * Defines the role pointer; while it is null, IsHost() answers false.
 */
#include "core/program_role.h"

const ProgramRole* programRole = nullptr;
