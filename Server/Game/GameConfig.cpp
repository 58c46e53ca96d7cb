// The game layer's configuration: anticheat files, the game's enumerations as
// script constants, the game switches, the vehicle colour table and the
// length of a game minute.
#include "GameConfig.h"
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include "Engine/TavrinContext.h"
#include "Engine/TavrinDefines.h"
#include "Engine/TavrinFileSystem.h"
#include "Engine/TavrinHBF.h"
#include "Engine/TavrinStream.h"
#include "GTAServer.h"
#include "GTAServerManager.h"
#include "ServerConfiguration.h"
#include "World.h"

using namespace Tavrin3D;

namespace
{
	// Colour lines longer than this are refused rather than cut.
	const size_t MAX_COLOUR_LINE = 128;

	bool IsBlank(TChar c)
	{
		return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
	}

	// Up to `max` whitespace-separated decimal numbers from the start of the
	// text; reading stops at the first text that is no number (what follows it
	// is not looked at). False when a number does not fit in 32 bits, signed
	// or unsigned.
	bool ReadNumbers(const TChar* szText, int64_t* pNumbers, int max, int& count)
	{
		count = 0;
		const TChar* p = szText;
		while (count < max)
		{
			while (IsBlank(*p))
				p++;
			bool bNegative = false;
			const TChar* pStart = p;
			if (*p == '+' || *p == '-')
				bNegative = *p++ == '-';
			if (*p < '0' || *p > '9')
			{
				p = pStart;
				break;
			}
			int64_t value = 0;
			for (; *p >= '0' && *p <= '9'; p++)
			{
				value = value * 10 + (*p - '0');
				if (value > (int64_t)UINT32_MAX)
					return false;
			}
			if (bNegative)
			{
				value = -value;
				if (value < (int64_t)INT32_MIN)
					return false;
			}
			pNumbers[count++] = value;
			if (*p && !IsBlank(*p))
				break;
		}
		return true;
	}

	void BadColourLine(int iLine, const TChar* pText, size_t length)
	{
		TString strText(pText, length);
		Context::LogWarn("vehiclecolours.conf[%d] - bad syntax '%s'", iLine, strText.c_str());
	}

	// A number key that must fit a signed 32-bit value; anything else keeps the
	// current value with a warning.
	void ReadInt32(const CServerConfiguration& config, const TChar* szKey, int32_t& iValue)
	{
		long value = config.GetIntegerValue(szKey, iValue);
		if (value < INT32_MIN || value > INT32_MAX)
		{
			Context::LogWarn("The %s value %s is out of range, using %d!", szKey, config.GetText(szKey), iValue);
			return;
		}
		iValue = (int32_t)value;
	}
}

const tGameFiles& GetGameFiles(uint32_t uiGameId)
{
	static const tGameFiles none = { nullptr, nullptr, nullptr };
	static const tGameFiles gta3 = { "/GTAInterface/GTAIIIEnums.h", "GTAIIIEnums.h", "/vehiclecolours.conf" };
	static const tGameFiles gtavc = { "/GTAInterface/GTAVCEnums.h", "GTAVCEnums.h", "/vehiclecolours_vc.conf" };
	static const tGameFiles gtasa = { "/GTAInterface/GTASAEnums.h", "GTASAEnums.h", "/vehiclecolours_sa.conf" };
	static const tGameFiles gtaiv = { "/GTAInterface/GTAIVEnums.h", "GTAIVEnums.h", "/vehiclecolours_iv.conf" };
	switch (uiGameId)
	{
	case GAME_ID_GTA_III:
		return gta3;
	case GAME_ID_GTA_VC:
		return gtavc;
	case GAME_ID_GTA_SA:
		return gtasa;
	case GAME_ID_GTA_IV:
		return gtaiv;
	default:
		return none;
	}
}

size_t ParseVehicleColours(Stream* pStream, CVehicleColours& colours)
{
	if (!pStream)
		return 0;
	CTextReader reader(pStream);
	if (!reader.Load())
		return 0;
	const TChar* pText = reader.GetText();
	size_t length = reader.GetLength();
	size_t added = 0;
	int iLine = 0;
	size_t position = 0;
	while (position < length)
	{
		const TChar* pLine = pText + position;
		const void* pEnd = memchr(pLine, '\n', length - position);
		size_t lineLength = pEnd ? (size_t)((const TChar*)pEnd - pLine) : length - position;
		position += lineLength + (pEnd ? 1 : 0);
		iLine++;
		// The line's text: up to its first zero byte, without the CR of a CRLF.
		lineLength = strnlen(pLine, lineLength);
		if (lineLength > 0 && pLine[lineLength - 1] == '\r')
			lineLength--;
		if (lineLength == 0 || pLine[0] == '#' || pLine[0] == '\r')
			continue;
		if (lineLength > MAX_COLOUR_LINE)
		{
			BadColourLine(iLine, pLine, MAX_COLOUR_LINE);
			continue;
		}
		TChar szLine[MAX_COLOUR_LINE + 1];
		memcpy(szLine, pLine, lineLength);
		szLine[lineLength] = 0;

		int64_t rgNumbers[5] = { 0, 0, 0, 0, 0 };
		int count = 0;
		if (!ReadNumbers(szLine, rgNumbers, 5, count) || count < 3 || rgNumbers[0] < 0)
		{
			BadColourLine(iLine, szLine, lineLength);
			continue;
		}
		tVehicleColour entry;
		entry.m_bRGB = 0;
		for (int i = 0; i < 4; i++)
			entry.m_rguiColours[i] = (uint32_t)rgNumbers[i + 1] & 0xFF;
		colours.FindDefinitions((uint32_t)rgNumbers[0]).push_back(entry);
		added++;
	}
	return added;
}

bool CGTAServer::ParseConfig(const CServerConfiguration& config)
{
	if (!CBaseServer::ParseConfig(config))
		return false;
	const uint32_t uiGameId = GetGameId();
	const bool bIV = uiGameId == GAME_ID_GTA_IV;
	CFileSystem* pFileSystem = m_pContext ? m_pContext->GetFileSystem() : nullptr;

	m_bSyncLocalEntities = config.GetBoolValue("synclocalentities", m_bSyncLocalEntities);

	// Anticheat files: from the first `file` child on, every element is an entry.
	if (const CElementChunk* pAnticheat = config.GetElement("anticheat"))
	{
		size_t count = pAnticheat->GetChildCount();
		size_t i = 0;
		for (; i < count; i++)
		{
			const CElementChunk* pElement = CElementChunk::From(pAnticheat->GetChild(i));
			if (pElement && strcasecmp(pElement->GetName().c_str(), "file") == 0)
				break;
		}
		for (; i < count; i++)
		{
			const CElementChunk* pElement = CElementChunk::From(pAnticheat->GetChild(i));
			if (!pElement)
				continue;
			TString strPath, strSource;
			if (!pElement->AttributeText("path", strPath))
				Context::LogError("Anticheat file in config without path attribute!");
			else if (!pElement->AttributeText("src", strSource))
				Context::LogError("Anticheat file %s in config without src attribute!", strPath.c_str());
			else
				AddFileToAnticheat(strPath.c_str(), strSource.c_str());
		}
	}

	// The game's enumerations become script constants.
	const tGameFiles& files = GetGameFiles(uiGameId);
	if (files.m_szEnumHeader && pFileSystem)
	{
		Strong<Stream> pHeader = Strong<Stream>::Adopt(pFileSystem->Open(files.m_szEnumHeader, false));
		if (pHeader)
			m_pResourceMgr->GetDefineHandlers()->Process(pHeader, files.m_szConstantsName);
	}

	m_fPickupStreamInDistance = config.GetDistanceValue("pickupstreamindistance", m_fPickupStreamInDistance);
	m_fPickupStreamOutDistance = config.GetDistanceValue("pickupstreamoutdistance", m_fPickupStreamOutDistance);
	m_Switches.m_bPlanes = config.GetBoolValue("planes", m_Switches.m_bPlanes);
	m_Switches.m_bTrains = config.GetBoolValue("trains", m_Switches.m_bTrains);
	m_Switches.m_bStuntJumps = config.GetBoolValue("stuntjumps", m_Switches.m_bStuntJumps);
	m_Switches.m_bUniqueStuntJumps = config.GetBoolValue("uniquestuntjumps", m_Switches.m_bUniqueStuntJumps);
	m_Switches.m_bGunShops = config.GetBoolValue("gunshops", m_Switches.m_bGunShops);
	m_Switches.m_bToiletCamera = config.GetBoolValue("toiletcamera", m_Switches.m_bToiletCamera);
	m_Switches.m_bNameTags = config.GetBoolValue("nametags", m_Switches.m_bNameTags);
	m_bTimeSync = config.GetBoolValue("timesync", m_bTimeSync);
	m_bWeatherSync = config.GetBoolValue("weathersync", m_bWeatherSync);
	// The matchmaking relays exist only in GTA IV.
	m_bIVNativeMultiplayer = bIV && config.GetBoolValue("iv_nativemultiplayer", true);
	ReadInt32(config, "iv_gamemode", m_iIVGameMode);
	ReadInt32(config, "iv_episode", m_iIVEpisode);

	// The vehicle colour table of the game.
	Strong<Stream> pColours;
	if (files.m_szVehicleColours && pFileSystem)
		pColours = Strong<Stream>::Adopt(pFileSystem->Open(files.m_szVehicleColours, false));
	CGTAServerManager* pManager = GetGTAManager();
	if (!pColours || !pManager)
	{
		// Why: a game this server does not run, or its table missing.
		if (!files.m_szVehicleColours)
			Context::LogError("The game %s is not one this server runs (gta:iii, gta:vc, gta:sa or gta:iv)!",
				GetSettings().m_strGame.c_str());
		else if (!pColours)
			Context::LogError("The vehicle colour table %s cannot be opened!", files.m_szVehicleColours);
		Context::LogError("Failed to load vehicle colours!");
		return false;
	}
	ParseVehicleColours(pColours, pManager->GetVehicleColours());

	// Real seconds per game minute.
	const double dDefaultDuration = bIV ? 2.0 : 1.0;
	if (CWorld* pWorld = pManager->GetWorld())
	{
		// Read as a double: through a float 2.3 would become 2.2999999523 and
		// clients would be told 2299 ms per minute.
		double dDuration = dDefaultDuration;
		const TChar* szDuration = config.GetText("minuteduration");
		if (szDuration && *szDuration)
			dDuration = strtod(szDuration, nullptr);
		if (!pWorld->StoreMinuteDuration(dDuration))
		{
			Context::LogWarn("The minuteduration value %s is not a duration, using %g!", config.GetText("minuteduration"),
				dDefaultDuration);
			pWorld->StoreMinuteDuration(dDefaultDuration);
		}
	}
	return true;
}
