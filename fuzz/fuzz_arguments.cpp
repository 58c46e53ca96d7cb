// Feeds arbitrary bytes to the binary reader of variant arguments: the first
// byte picks the kind of value read (an argument list, a map or a single value
// of that tag), and whatever reads is measured, written back and read again:
// the value read back, and a clone, must be the value first read.
#include <cstring>
#include "Engine/TavrinArguments.h"
#include "Engine/TavrinStream.h"
#include "ArgumentCanon.h"

using namespace Tavrin3D;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
	if (size < 1)
		return 0;
	uint8_t kind = pData[0] % ARGUMENT_TYPE_COUNT;
	CMemoryStream* pInput = new CMemoryStream(const_cast<uint8_t*>(pData + 1), size - 1, STREAM_ACCESS_READ);
	CArgument* pValue = CArgument::Create(kind);
	if (pValue)
	{
		if (pValue->Read(pInput))
		{
			size_t expected = 0;
			bool bSized = pValue->GetSize(expected);
			CUnlimitedStream* pOutput = new CUnlimitedStream();
			bool bWritten = pValue->Write(pOutput);
			if (bWritten && bSized && pOutput->GetLength() != expected)
				__builtin_trap();
			std::string strCanonical = FuzzSupport::Canonical(pValue);
			// What was written must read back as the same value.
			pOutput->Seek(0, SEEK_ORIGIN_BEGIN);
			CArgument* pAgain = CArgument::Create(kind);
			if (pAgain && pOutput->GetLength() > 0)
			{
				if (!pAgain->Read(pOutput))
					__builtin_trap();
				if (bWritten && FuzzSupport::Canonical(pAgain) != strCanonical)
					__builtin_trap();
			}
			if (pAgain)
				pAgain->Release();
			CArgument* pClone = pValue->Clone();
			if (pClone)
			{
				if (bWritten && FuzzSupport::Canonical(pClone) != strCanonical)
					__builtin_trap();
				pClone->Release();
			}
			pOutput->Release();
		}
		pValue->Release();
	}
	pInput->Release();
	return 0;
}
