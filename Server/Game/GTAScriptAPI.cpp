// The one entry point of the game's script natives, and the number checks
// the natives of every subject share.
#include <cmath>
#include "GTAScriptAPI.h"
#include "GTAScriptArguments.h"

using namespace Tavrin3D;

// Holds the finite-number checks the game's natives share, and the single call that registers
// every subject's natives. The float check runs the double check first, then refuses magnitudes
// beyond a float. RegisterFunctions always registers the classes and element natives; the other
// subjects need both a namespace and a world.
bool GTAScript::CheckFiniteNumber(CNativeState* pState, size_t n, double& dValue)
{
	if (!pState->CheckNumber(n, dValue))
		return false;
	if (!std::isfinite(dValue))
		return pState->Error("Expected a finite number for argument %d", (int)n + 1);
	return true;
}

bool GTAScript::CheckFiniteNumber(CNativeState* pState, size_t n, float& fValue)
{
	double dValue = 0.0;
	if (!CheckFiniteNumber(pState, n, dValue))
		return false;
	// 3.4e38 sits just under the largest float, so 5e38 is refused here instead of turning into
	// infinity on the cast below.
	if (std::fabs(dValue) > 3.4e38)
		return pState->Error("Expected a finite number for argument %d", (int)n + 1);
	fValue = (float)dValue;
	return true;
}

void CGTAServerManager::RegisterFunctions(CScripting* pScripting)
{
	if (!pScripting)
		return;
	RegisterClasses(pScripting);
	RegisterElementFunctions(this, pScripting);
	if (!m_pNamespace || !m_pWorld)
		return;
	RegisterWorldFunctions(this, pScripting);
	RegisterPedVehicleFunctions(this, pScripting);
	RegisterClientFunctions(this, pScripting);
	RegisterServerFunctions(this, pScripting);
}
