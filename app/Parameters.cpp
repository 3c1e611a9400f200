/*
 * Sets the Parameters defaults when one is made and frees its owned buffer, through
 * _release_params, when it is destroyed.
 */
#include "app/Parameters.h"

#include "server/ServerDefaults.h"

Parameters::Parameters() : serverUrl(DefaultServerUrl()) { homeDirectory.reserve(HOME_DIRECTORY_SIZE); }

Parameters::~Parameters() { _release_params(*this); }

int _release_params(Parameters& params) {
    params.ownedBuffer.reset();
    return 0;
}
