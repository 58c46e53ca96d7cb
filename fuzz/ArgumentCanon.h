#pragma once
// A canonical byte form of a variant value for the round-trip checks: the
// binary format, except that map entries come in key order (a map keeps no
// order of its own, so two equal maps may write their entries differently).
#include <algorithm>
#include <string>
#include <utility>
#include <vector>
#include "Engine/TavrinArguments.h"
#include "Engine/TavrinStream.h"

namespace FuzzSupport
{
	inline std::string WrittenBytes(Tavrin3D::CArgument* pValue)
	{
		Tavrin3D::CUnlimitedStream* pOut = new Tavrin3D::CUnlimitedStream();
		pValue->Write(pOut);
		std::string bytes(pOut->GetLength(), '\0');
		pOut->Seek(0, Tavrin3D::SEEK_ORIGIN_BEGIN);
		if (!bytes.empty())
			pOut->Read(&bytes[0], bytes.size());
		pOut->Release();
		return bytes;
	}

	inline std::string Canonical(Tavrin3D::CArgument* pValue)
	{
		using namespace Tavrin3D;
		if (!pValue)
			return "null";
		std::string out(1, (char)pValue->GetType());
		if (pValue->GetType() == ARGUMENT_ARRAY)
		{
			CArgumentArray* pArray = static_cast<CArgumentArray*>(pValue);
			out += std::to_string(pArray->GetCount()) + ":";
			for (size_t i = 0; i < pArray->GetCount(); i++)
				out += Canonical(pArray->Get(i));
		}
		else if (pValue->GetType() == ARGUMENT_MAP)
		{
			CArgumentMap* pMap = static_cast<CArgumentMap*>(pValue);
			std::vector<std::pair<TString, std::string>> entries;
			for (const auto& entry : *pMap)
				entries.emplace_back(entry.first, Canonical(entry.second));
			std::sort(entries.begin(), entries.end());
			out += std::to_string(entries.size()) + ":";
			for (const auto& entry : entries)
				out += std::to_string(entry.first.size()) + ":" + entry.first + entry.second;
		}
		else
			out += WrittenBytes(pValue);
		return out;
	}
}
