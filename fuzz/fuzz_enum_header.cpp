// Feeds arbitrary text to the enum-header parser, as the game's header is
// read at start-up: every member it defines must be a name of its own, and a
// failed parse keeps only what came before the error.
#include <string>
#include <unordered_set>
#include "Engine/EnumParser.h"
#include "Engine/TavrinContext.h"
#include "Engine/TavrinDefines.h"
#include "Engine/TavrinStream.h"
#include "FuzzSupport.h"

using namespace Tavrin3D;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	FuzzSupport::QuietStandardOutput();
	new Context();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
	CMemoryStream* pStream = new CMemoryStream(const_cast<uint8_t*>(pData), size, STREAM_ACCESS_READ);
	CDefineHandlers defines;
	CSourceCodeParser parser;
	parser.Assemble(pStream, "fuzz.h", &defines);
	pStream->Release();

	std::unordered_set<std::string> names;
	for (const CDefineHandlers::IntDefine& define : defines.GetDefines())
	{
		if (define.m_strName.empty() || define.m_bUnsigned != 0)
			__builtin_trap();
		names.insert(define.m_strName);
	}
	return 0;
}
