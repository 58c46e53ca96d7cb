// The resource and file script API, and the engine constants every script
// sees. File functions report refusal with null or false, never with a script
// error, and work only on the calling resource's own files.
#include <cstring>
#include "ResourceAPI.h"
#include "Scripting/ResourceMgr.h"
#include "StreamAPI.h"
#include "Engine/TavrinDefines.h"
#include "Engine/TavrinFileSystem.h"
#include "Engine/TavrinMath.h"
#include "Engine/TavrinReplacingFile.h"
#include "Engine/TavrinStream.h"

namespace Tavrin3D
{
	namespace
	{
		// One name and value pair that DefineEngineConstants hands to CDefineHandlers::Define;
		// every constant table below is an array of these, walked in order by DefineAll.
		struct tConstant
		{
			// The name a script uses for the constant, exactly as written in the table.
			const TChar* m_szName;
			// The value defined under that name. The largest keycode below, 0x4000011A, still fits
			// in a signed int, so the tables need no wider type.
			int m_iValue;
		};

		// SDL 2 scancodes, SDL_SCANCODE_UNKNOWN to SDL_SCANCODE_AUDIOFASTFORWARD.
		const tConstant g_rgScancodes[] = {
			{ "SDL_SCANCODE_UNKNOWN", 0 },
			{ "SDL_SCANCODE_A", 4 },
			{ "SDL_SCANCODE_B", 5 },
			{ "SDL_SCANCODE_C", 6 },
			{ "SDL_SCANCODE_D", 7 },
			{ "SDL_SCANCODE_E", 8 },
			{ "SDL_SCANCODE_F", 9 },
			{ "SDL_SCANCODE_G", 10 },
			{ "SDL_SCANCODE_H", 11 },
			{ "SDL_SCANCODE_I", 12 },
			{ "SDL_SCANCODE_J", 13 },
			{ "SDL_SCANCODE_K", 14 },
			{ "SDL_SCANCODE_L", 15 },
			{ "SDL_SCANCODE_M", 16 },
			{ "SDL_SCANCODE_N", 17 },
			{ "SDL_SCANCODE_O", 18 },
			{ "SDL_SCANCODE_P", 19 },
			{ "SDL_SCANCODE_Q", 20 },
			{ "SDL_SCANCODE_R", 21 },
			{ "SDL_SCANCODE_S", 22 },
			{ "SDL_SCANCODE_T", 23 },
			{ "SDL_SCANCODE_U", 24 },
			{ "SDL_SCANCODE_V", 25 },
			{ "SDL_SCANCODE_W", 26 },
			{ "SDL_SCANCODE_X", 27 },
			{ "SDL_SCANCODE_Y", 28 },
			{ "SDL_SCANCODE_Z", 29 },
			{ "SDL_SCANCODE_1", 30 },
			{ "SDL_SCANCODE_2", 31 },
			{ "SDL_SCANCODE_3", 32 },
			{ "SDL_SCANCODE_4", 33 },
			{ "SDL_SCANCODE_5", 34 },
			{ "SDL_SCANCODE_6", 35 },
			{ "SDL_SCANCODE_7", 36 },
			{ "SDL_SCANCODE_8", 37 },
			{ "SDL_SCANCODE_9", 38 },
			{ "SDL_SCANCODE_0", 39 },
			{ "SDL_SCANCODE_RETURN", 40 },
			{ "SDL_SCANCODE_ESCAPE", 41 },
			{ "SDL_SCANCODE_BACKSPACE", 42 },
			{ "SDL_SCANCODE_TAB", 43 },
			{ "SDL_SCANCODE_SPACE", 44 },
			{ "SDL_SCANCODE_MINUS", 45 },
			{ "SDL_SCANCODE_EQUALS", 46 },
			{ "SDL_SCANCODE_LEFTBRACKET", 47 },
			{ "SDL_SCANCODE_RIGHTBRACKET", 48 },
			{ "SDL_SCANCODE_BACKSLASH", 49 },
			{ "SDL_SCANCODE_NONUSHASH", 50 },
			{ "SDL_SCANCODE_SEMICOLON", 51 },
			{ "SDL_SCANCODE_APOSTROPHE", 52 },
			{ "SDL_SCANCODE_GRAVE", 53 },
			{ "SDL_SCANCODE_COMMA", 54 },
			{ "SDL_SCANCODE_PERIOD", 55 },
			{ "SDL_SCANCODE_SLASH", 56 },
			{ "SDL_SCANCODE_CAPSLOCK", 57 },
			{ "SDL_SCANCODE_F1", 58 },
			{ "SDL_SCANCODE_F2", 59 },
			{ "SDL_SCANCODE_F3", 60 },
			{ "SDL_SCANCODE_F4", 61 },
			{ "SDL_SCANCODE_F5", 62 },
			{ "SDL_SCANCODE_F6", 63 },
			{ "SDL_SCANCODE_F7", 64 },
			{ "SDL_SCANCODE_F8", 65 },
			{ "SDL_SCANCODE_F9", 66 },
			{ "SDL_SCANCODE_F10", 67 },
			{ "SDL_SCANCODE_F11", 68 },
			{ "SDL_SCANCODE_F12", 69 },
			{ "SDL_SCANCODE_PRINTSCREEN", 70 },
			{ "SDL_SCANCODE_SCROLLLOCK", 71 },
			{ "SDL_SCANCODE_PAUSE", 72 },
			{ "SDL_SCANCODE_INSERT", 73 },
			{ "SDL_SCANCODE_HOME", 74 },
			{ "SDL_SCANCODE_PAGEUP", 75 },
			{ "SDL_SCANCODE_DELETE", 76 },
			{ "SDL_SCANCODE_END", 77 },
			{ "SDL_SCANCODE_PAGEDOWN", 78 },
			{ "SDL_SCANCODE_RIGHT", 79 },
			{ "SDL_SCANCODE_LEFT", 80 },
			{ "SDL_SCANCODE_DOWN", 81 },
			{ "SDL_SCANCODE_UP", 82 },
			{ "SDL_SCANCODE_NUMLOCKCLEAR", 83 },
			{ "SDL_SCANCODE_KP_DIVIDE", 84 },
			{ "SDL_SCANCODE_KP_MULTIPLY", 85 },
			{ "SDL_SCANCODE_KP_MINUS", 86 },
			{ "SDL_SCANCODE_KP_PLUS", 87 },
			{ "SDL_SCANCODE_KP_ENTER", 88 },
			{ "SDL_SCANCODE_KP_1", 89 },
			{ "SDL_SCANCODE_KP_2", 90 },
			{ "SDL_SCANCODE_KP_3", 91 },
			{ "SDL_SCANCODE_KP_4", 92 },
			{ "SDL_SCANCODE_KP_5", 93 },
			{ "SDL_SCANCODE_KP_6", 94 },
			{ "SDL_SCANCODE_KP_7", 95 },
			{ "SDL_SCANCODE_KP_8", 96 },
			{ "SDL_SCANCODE_KP_9", 97 },
			{ "SDL_SCANCODE_KP_0", 98 },
			{ "SDL_SCANCODE_KP_PERIOD", 99 },
			{ "SDL_SCANCODE_NONUSBACKSLASH", 100 },
			{ "SDL_SCANCODE_APPLICATION", 101 },
			{ "SDL_SCANCODE_POWER", 102 },
			{ "SDL_SCANCODE_KP_EQUALS", 103 },
			{ "SDL_SCANCODE_F13", 104 },
			{ "SDL_SCANCODE_F14", 105 },
			{ "SDL_SCANCODE_F15", 106 },
			{ "SDL_SCANCODE_F16", 107 },
			{ "SDL_SCANCODE_F17", 108 },
			{ "SDL_SCANCODE_F18", 109 },
			{ "SDL_SCANCODE_F19", 110 },
			{ "SDL_SCANCODE_F20", 111 },
			{ "SDL_SCANCODE_F21", 112 },
			{ "SDL_SCANCODE_F22", 113 },
			{ "SDL_SCANCODE_F23", 114 },
			{ "SDL_SCANCODE_F24", 115 },
			{ "SDL_SCANCODE_EXECUTE", 116 },
			{ "SDL_SCANCODE_HELP", 117 },
			{ "SDL_SCANCODE_MENU", 118 },
			{ "SDL_SCANCODE_SELECT", 119 },
			{ "SDL_SCANCODE_STOP", 120 },
			{ "SDL_SCANCODE_AGAIN", 121 },
			{ "SDL_SCANCODE_UNDO", 122 },
			{ "SDL_SCANCODE_CUT", 123 },
			{ "SDL_SCANCODE_COPY", 124 },
			{ "SDL_SCANCODE_PASTE", 125 },
			{ "SDL_SCANCODE_FIND", 126 },
			{ "SDL_SCANCODE_MUTE", 127 },
			{ "SDL_SCANCODE_VOLUMEUP", 128 },
			{ "SDL_SCANCODE_VOLUMEDOWN", 129 },
			{ "SDL_SCANCODE_KP_COMMA", 133 },
			{ "SDL_SCANCODE_KP_EQUALSAS400", 134 },
			{ "SDL_SCANCODE_INTERNATIONAL1", 135 },
			{ "SDL_SCANCODE_INTERNATIONAL2", 136 },
			{ "SDL_SCANCODE_INTERNATIONAL3", 137 },
			{ "SDL_SCANCODE_INTERNATIONAL4", 138 },
			{ "SDL_SCANCODE_INTERNATIONAL5", 139 },
			{ "SDL_SCANCODE_INTERNATIONAL6", 140 },
			{ "SDL_SCANCODE_INTERNATIONAL7", 141 },
			{ "SDL_SCANCODE_INTERNATIONAL8", 142 },
			{ "SDL_SCANCODE_INTERNATIONAL9", 143 },
			{ "SDL_SCANCODE_LANG1", 144 },
			{ "SDL_SCANCODE_LANG2", 145 },
			{ "SDL_SCANCODE_LANG3", 146 },
			{ "SDL_SCANCODE_LANG4", 147 },
			{ "SDL_SCANCODE_LANG5", 148 },
			{ "SDL_SCANCODE_LANG6", 149 },
			{ "SDL_SCANCODE_LANG7", 150 },
			{ "SDL_SCANCODE_LANG8", 151 },
			{ "SDL_SCANCODE_LANG9", 152 },
			{ "SDL_SCANCODE_ALTERASE", 153 },
			{ "SDL_SCANCODE_SYSREQ", 154 },
			{ "SDL_SCANCODE_CANCEL", 155 },
			{ "SDL_SCANCODE_CLEAR", 156 },
			{ "SDL_SCANCODE_PRIOR", 157 },
			{ "SDL_SCANCODE_RETURN2", 158 },
			{ "SDL_SCANCODE_SEPARATOR", 159 },
			{ "SDL_SCANCODE_OUT", 160 },
			{ "SDL_SCANCODE_OPER", 161 },
			{ "SDL_SCANCODE_CLEARAGAIN", 162 },
			{ "SDL_SCANCODE_CRSEL", 163 },
			{ "SDL_SCANCODE_EXSEL", 164 },
			{ "SDL_SCANCODE_KP_00", 176 },
			{ "SDL_SCANCODE_KP_000", 177 },
			{ "SDL_SCANCODE_THOUSANDSSEPARATOR", 178 },
			{ "SDL_SCANCODE_DECIMALSEPARATOR", 179 },
			{ "SDL_SCANCODE_CURRENCYUNIT", 180 },
			{ "SDL_SCANCODE_CURRENCYSUBUNIT", 181 },
			{ "SDL_SCANCODE_KP_LEFTPAREN", 182 },
			{ "SDL_SCANCODE_KP_RIGHTPAREN", 183 },
			{ "SDL_SCANCODE_KP_LEFTBRACE", 184 },
			{ "SDL_SCANCODE_KP_RIGHTBRACE", 185 },
			{ "SDL_SCANCODE_KP_TAB", 186 },
			{ "SDL_SCANCODE_KP_BACKSPACE", 187 },
			{ "SDL_SCANCODE_KP_A", 188 },
			{ "SDL_SCANCODE_KP_B", 189 },
			{ "SDL_SCANCODE_KP_C", 190 },
			{ "SDL_SCANCODE_KP_D", 191 },
			{ "SDL_SCANCODE_KP_E", 192 },
			{ "SDL_SCANCODE_KP_F", 193 },
			{ "SDL_SCANCODE_KP_XOR", 194 },
			{ "SDL_SCANCODE_KP_POWER", 195 },
			{ "SDL_SCANCODE_KP_PERCENT", 196 },
			{ "SDL_SCANCODE_KP_LESS", 197 },
			{ "SDL_SCANCODE_KP_GREATER", 198 },
			{ "SDL_SCANCODE_KP_AMPERSAND", 199 },
			{ "SDL_SCANCODE_KP_DBLAMPERSAND", 200 },
			{ "SDL_SCANCODE_KP_VERTICALBAR", 201 },
			{ "SDL_SCANCODE_KP_DBLVERTICALBAR", 202 },
			{ "SDL_SCANCODE_KP_COLON", 203 },
			{ "SDL_SCANCODE_KP_HASH", 204 },
			{ "SDL_SCANCODE_KP_SPACE", 205 },
			{ "SDL_SCANCODE_KP_AT", 206 },
			{ "SDL_SCANCODE_KP_EXCLAM", 207 },
			{ "SDL_SCANCODE_KP_MEMSTORE", 208 },
			{ "SDL_SCANCODE_KP_MEMRECALL", 209 },
			{ "SDL_SCANCODE_KP_MEMCLEAR", 210 },
			{ "SDL_SCANCODE_KP_MEMADD", 211 },
			{ "SDL_SCANCODE_KP_MEMSUBTRACT", 212 },
			{ "SDL_SCANCODE_KP_MEMMULTIPLY", 213 },
			{ "SDL_SCANCODE_KP_MEMDIVIDE", 214 },
			{ "SDL_SCANCODE_KP_PLUSMINUS", 215 },
			{ "SDL_SCANCODE_KP_CLEAR", 216 },
			{ "SDL_SCANCODE_KP_CLEARENTRY", 217 },
			{ "SDL_SCANCODE_KP_BINARY", 218 },
			{ "SDL_SCANCODE_KP_OCTAL", 219 },
			{ "SDL_SCANCODE_KP_DECIMAL", 220 },
			{ "SDL_SCANCODE_KP_HEXADECIMAL", 221 },
			{ "SDL_SCANCODE_LCTRL", 224 },
			{ "SDL_SCANCODE_LSHIFT", 225 },
			{ "SDL_SCANCODE_LALT", 226 },
			{ "SDL_SCANCODE_LGUI", 227 },
			{ "SDL_SCANCODE_RCTRL", 228 },
			{ "SDL_SCANCODE_RSHIFT", 229 },
			{ "SDL_SCANCODE_RALT", 230 },
			{ "SDL_SCANCODE_RGUI", 231 },
			{ "SDL_SCANCODE_MODE", 257 },
			{ "SDL_SCANCODE_AUDIONEXT", 258 },
			{ "SDL_SCANCODE_AUDIOPREV", 259 },
			{ "SDL_SCANCODE_AUDIOSTOP", 260 },
			{ "SDL_SCANCODE_AUDIOPLAY", 261 },
			{ "SDL_SCANCODE_AUDIOMUTE", 262 },
			{ "SDL_SCANCODE_MEDIASELECT", 263 },
			{ "SDL_SCANCODE_WWW", 264 },
			{ "SDL_SCANCODE_MAIL", 265 },
			{ "SDL_SCANCODE_CALCULATOR", 266 },
			{ "SDL_SCANCODE_COMPUTER", 267 },
			{ "SDL_SCANCODE_AC_SEARCH", 268 },
			{ "SDL_SCANCODE_AC_HOME", 269 },
			{ "SDL_SCANCODE_AC_BACK", 270 },
			{ "SDL_SCANCODE_AC_FORWARD", 271 },
			{ "SDL_SCANCODE_AC_STOP", 272 },
			{ "SDL_SCANCODE_AC_REFRESH", 273 },
			{ "SDL_SCANCODE_AC_BOOKMARKS", 274 },
			{ "SDL_SCANCODE_BRIGHTNESSDOWN", 275 },
			{ "SDL_SCANCODE_BRIGHTNESSUP", 276 },
			{ "SDL_SCANCODE_DISPLAYSWITCH", 277 },
			{ "SDL_SCANCODE_KBDILLUMTOGGLE", 278 },
			{ "SDL_SCANCODE_KBDILLUMDOWN", 279 },
			{ "SDL_SCANCODE_KBDILLUMUP", 280 },
			{ "SDL_SCANCODE_EJECT", 281 },
			{ "SDL_SCANCODE_SLEEP", 282 },
			{ "SDL_SCANCODE_APP1", 283 },
			{ "SDL_SCANCODE_APP2", 284 },
			{ "SDL_SCANCODE_AUDIOREWIND", 285 },
			{ "SDL_SCANCODE_AUDIOFASTFORWARD", 286 },
		};

		// SDL 2 keycodes, SDLK_UNKNOWN to SDLK_SLEEP.
		const tConstant g_rgKeycodes[] = {
			{ "SDLK_UNKNOWN", 0 },
			{ "SDLK_RETURN", 13 },
			{ "SDLK_ESCAPE", 27 },
			{ "SDLK_BACKSPACE", 8 },
			{ "SDLK_TAB", 9 },
			{ "SDLK_SPACE", 32 },
			{ "SDLK_EXCLAIM", 33 },
			{ "SDLK_QUOTEDBL", 34 },
			{ "SDLK_HASH", 35 },
			{ "SDLK_PERCENT", 37 },
			{ "SDLK_DOLLAR", 36 },
			{ "SDLK_AMPERSAND", 38 },
			{ "SDLK_QUOTE", 39 },
			{ "SDLK_LEFTPAREN", 40 },
			{ "SDLK_RIGHTPAREN", 41 },
			{ "SDLK_ASTERISK", 42 },
			{ "SDLK_PLUS", 43 },
			{ "SDLK_COMMA", 44 },
			{ "SDLK_MINUS", 45 },
			{ "SDLK_PERIOD", 46 },
			{ "SDLK_SLASH", 47 },
			{ "SDLK_0", 48 },
			{ "SDLK_1", 49 },
			{ "SDLK_2", 50 },
			{ "SDLK_3", 51 },
			{ "SDLK_4", 52 },
			{ "SDLK_5", 53 },
			{ "SDLK_6", 54 },
			{ "SDLK_7", 55 },
			{ "SDLK_8", 56 },
			{ "SDLK_9", 57 },
			{ "SDLK_COLON", 58 },
			{ "SDLK_SEMICOLON", 59 },
			{ "SDLK_LESS", 60 },
			{ "SDLK_EQUALS", 61 },
			{ "SDLK_GREATER", 62 },
			{ "SDLK_QUESTION", 63 },
			{ "SDLK_AT", 64 },
			{ "SDLK_LEFTBRACKET", 91 },
			{ "SDLK_BACKSLASH", 92 },
			{ "SDLK_RIGHTBRACKET", 93 },
			{ "SDLK_CARET", 94 },
			{ "SDLK_UNDERSCORE", 95 },
			{ "SDLK_BACKQUOTE", 96 },
			{ "SDLK_a", 97 },
			{ "SDLK_b", 98 },
			{ "SDLK_c", 99 },
			{ "SDLK_d", 100 },
			{ "SDLK_e", 101 },
			{ "SDLK_f", 102 },
			{ "SDLK_g", 103 },
			{ "SDLK_h", 104 },
			{ "SDLK_i", 105 },
			{ "SDLK_j", 106 },
			{ "SDLK_k", 107 },
			{ "SDLK_l", 108 },
			{ "SDLK_m", 109 },
			{ "SDLK_n", 110 },
			{ "SDLK_o", 111 },
			{ "SDLK_p", 112 },
			{ "SDLK_q", 113 },
			{ "SDLK_r", 114 },
			{ "SDLK_s", 115 },
			{ "SDLK_t", 116 },
			{ "SDLK_u", 117 },
			{ "SDLK_v", 118 },
			{ "SDLK_w", 119 },
			{ "SDLK_x", 120 },
			{ "SDLK_y", 121 },
			{ "SDLK_z", 122 },
			{ "SDLK_CAPSLOCK", 0x40000039 },
			{ "SDLK_F1", 0x4000003A },
			{ "SDLK_F2", 0x4000003B },
			{ "SDLK_F3", 0x4000003C },
			{ "SDLK_F4", 0x4000003D },
			{ "SDLK_F5", 0x4000003E },
			{ "SDLK_F6", 0x4000003F },
			{ "SDLK_F7", 0x40000040 },
			{ "SDLK_F8", 0x40000041 },
			{ "SDLK_F9", 0x40000042 },
			{ "SDLK_F10", 0x40000043 },
			{ "SDLK_F11", 0x40000044 },
			{ "SDLK_F12", 0x40000045 },
			{ "SDLK_PRINTSCREEN", 0x40000046 },
			{ "SDLK_SCROLLLOCK", 0x40000047 },
			{ "SDLK_PAUSE", 0x40000048 },
			{ "SDLK_INSERT", 0x40000049 },
			{ "SDLK_HOME", 0x4000004A },
			{ "SDLK_PAGEUP", 0x4000004B },
			{ "SDLK_DELETE", 127 },
			{ "SDLK_END", 0x4000004D },
			{ "SDLK_PAGEDOWN", 0x4000004E },
			{ "SDLK_RIGHT", 0x4000004F },
			{ "SDLK_LEFT", 0x40000050 },
			{ "SDLK_DOWN", 0x40000051 },
			{ "SDLK_UP", 0x40000052 },
			{ "SDLK_NUMLOCKCLEAR", 0x40000053 },
			{ "SDLK_KP_DIVIDE", 0x40000054 },
			{ "SDLK_KP_MULTIPLY", 0x40000055 },
			{ "SDLK_KP_MINUS", 0x40000056 },
			{ "SDLK_KP_PLUS", 0x40000057 },
			{ "SDLK_KP_ENTER", 0x40000058 },
			{ "SDLK_KP_1", 0x40000059 },
			{ "SDLK_KP_2", 0x4000005A },
			{ "SDLK_KP_3", 0x4000005B },
			{ "SDLK_KP_4", 0x4000005C },
			{ "SDLK_KP_5", 0x4000005D },
			{ "SDLK_KP_6", 0x4000005E },
			{ "SDLK_KP_7", 0x4000005F },
			{ "SDLK_KP_8", 0x40000060 },
			{ "SDLK_KP_9", 0x40000061 },
			{ "SDLK_KP_0", 0x40000062 },
			{ "SDLK_KP_PERIOD", 0x40000063 },
			{ "SDLK_APPLICATION", 0x40000065 },
			{ "SDLK_POWER", 0x40000066 },
			{ "SDLK_KP_EQUALS", 0x40000067 },
			{ "SDLK_F13", 0x40000068 },
			{ "SDLK_F14", 0x40000069 },
			{ "SDLK_F15", 0x4000006A },
			{ "SDLK_F16", 0x4000006B },
			{ "SDLK_F17", 0x4000006C },
			{ "SDLK_F18", 0x4000006D },
			{ "SDLK_F19", 0x4000006E },
			{ "SDLK_F20", 0x4000006F },
			{ "SDLK_F21", 0x40000070 },
			{ "SDLK_F22", 0x40000071 },
			{ "SDLK_F23", 0x40000072 },
			{ "SDLK_F24", 0x40000073 },
			{ "SDLK_EXECUTE", 0x40000074 },
			{ "SDLK_HELP", 0x40000075 },
			{ "SDLK_MENU", 0x40000076 },
			{ "SDLK_SELECT", 0x40000077 },
			{ "SDLK_STOP", 0x40000078 },
			{ "SDLK_AGAIN", 0x40000079 },
			{ "SDLK_UNDO", 0x4000007A },
			{ "SDLK_CUT", 0x4000007B },
			{ "SDLK_COPY", 0x4000007C },
			{ "SDLK_PASTE", 0x4000007D },
			{ "SDLK_FIND", 0x4000007E },
			{ "SDLK_MUTE", 0x4000007F },
			{ "SDLK_VOLUMEUP", 0x40000080 },
			{ "SDLK_VOLUMEDOWN", 0x40000081 },
			{ "SDLK_KP_COMMA", 0x40000085 },
			{ "SDLK_KP_EQUALSAS400", 0x40000086 },
			{ "SDLK_ALTERASE", 0x40000099 },
			{ "SDLK_SYSREQ", 0x4000009A },
			{ "SDLK_CANCEL", 0x4000009B },
			{ "SDLK_CLEAR", 0x4000009C },
			{ "SDLK_PRIOR", 0x4000009D },
			{ "SDLK_RETURN2", 0x4000009E },
			{ "SDLK_SEPARATOR", 0x4000009F },
			{ "SDLK_OUT", 0x400000A0 },
			{ "SDLK_OPER", 0x400000A1 },
			{ "SDLK_CLEARAGAIN", 0x400000A2 },
			{ "SDLK_CRSEL", 0x400000A3 },
			{ "SDLK_EXSEL", 0x400000A4 },
			{ "SDLK_KP_00", 0x400000B0 },
			{ "SDLK_KP_000", 0x400000B1 },
			{ "SDLK_THOUSANDSSEPARATOR", 0x400000B2 },
			{ "SDLK_DECIMALSEPARATOR", 0x400000B3 },
			{ "SDLK_CURRENCYUNIT", 0x400000B4 },
			{ "SDLK_CURRENCYSUBUNIT", 0x400000B5 },
			{ "SDLK_KP_LEFTPAREN", 0x400000B6 },
			{ "SDLK_KP_RIGHTPAREN", 0x400000B7 },
			{ "SDLK_KP_LEFTBRACE", 0x400000B8 },
			{ "SDLK_KP_RIGHTBRACE", 0x400000B9 },
			{ "SDLK_KP_TAB", 0x400000BA },
			{ "SDLK_KP_BACKSPACE", 0x400000BB },
			{ "SDLK_KP_A", 0x400000BC },
			{ "SDLK_KP_B", 0x400000BD },
			{ "SDLK_KP_C", 0x400000BE },
			{ "SDLK_KP_D", 0x400000BF },
			{ "SDLK_KP_E", 0x400000C0 },
			{ "SDLK_KP_F", 0x400000C1 },
			{ "SDLK_KP_XOR", 0x400000C2 },
			{ "SDLK_KP_POWER", 0x400000C3 },
			{ "SDLK_KP_PERCENT", 0x400000C4 },
			{ "SDLK_KP_LESS", 0x400000C5 },
			{ "SDLK_KP_GREATER", 0x400000C6 },
			{ "SDLK_KP_AMPERSAND", 0x400000C7 },
			{ "SDLK_KP_DBLAMPERSAND", 0x400000C8 },
			{ "SDLK_KP_VERTICALBAR", 0x400000C9 },
			{ "SDLK_KP_DBLVERTICALBAR", 0x400000CA },
			{ "SDLK_KP_COLON", 0x400000CB },
			{ "SDLK_KP_HASH", 0x400000CC },
			{ "SDLK_KP_SPACE", 0x400000CD },
			{ "SDLK_KP_AT", 0x400000CE },
			{ "SDLK_KP_EXCLAM", 0x400000CF },
			{ "SDLK_KP_MEMSTORE", 0x400000D0 },
			{ "SDLK_KP_MEMRECALL", 0x400000D1 },
			{ "SDLK_KP_MEMCLEAR", 0x400000D2 },
			{ "SDLK_KP_MEMADD", 0x400000D3 },
			{ "SDLK_KP_MEMSUBTRACT", 0x400000D4 },
			{ "SDLK_KP_MEMMULTIPLY", 0x400000D5 },
			{ "SDLK_KP_MEMDIVIDE", 0x400000D6 },
			{ "SDLK_KP_PLUSMINUS", 0x400000D7 },
			{ "SDLK_KP_CLEAR", 0x400000D8 },
			{ "SDLK_KP_CLEARENTRY", 0x400000D9 },
			{ "SDLK_KP_BINARY", 0x400000DA },
			{ "SDLK_KP_OCTAL", 0x400000DB },
			{ "SDLK_KP_DECIMAL", 0x400000DC },
			{ "SDLK_KP_HEXADECIMAL", 0x400000DD },
			{ "SDLK_LCTRL", 0x400000E0 },
			{ "SDLK_LSHIFT", 0x400000E1 },
			{ "SDLK_LALT", 0x400000E2 },
			{ "SDLK_LGUI", 0x400000E3 },
			{ "SDLK_RCTRL", 0x400000E4 },
			{ "SDLK_RSHIFT", 0x400000E5 },
			{ "SDLK_RALT", 0x400000E6 },
			{ "SDLK_RGUI", 0x400000E7 },
			{ "SDLK_MODE", 0x40000101 },
			{ "SDLK_AUDIONEXT", 0x40000102 },
			{ "SDLK_AUDIOPREV", 0x40000103 },
			{ "SDLK_AUDIOSTOP", 0x40000104 },
			{ "SDLK_AUDIOPLAY", 0x40000105 },
			{ "SDLK_AUDIOMUTE", 0x40000106 },
			{ "SDLK_MEDIASELECT", 0x40000107 },
			{ "SDLK_WWW", 0x40000108 },
			{ "SDLK_MAIL", 0x40000109 },
			{ "SDLK_CALCULATOR", 0x4000010A },
			{ "SDLK_COMPUTER", 0x4000010B },
			{ "SDLK_AC_SEARCH", 0x4000010C },
			{ "SDLK_AC_HOME", 0x4000010D },
			{ "SDLK_AC_BACK", 0x4000010E },
			{ "SDLK_AC_FORWARD", 0x4000010F },
			{ "SDLK_AC_STOP", 0x40000110 },
			{ "SDLK_AC_REFRESH", 0x40000111 },
			{ "SDLK_AC_BOOKMARKS", 0x40000112 },
			{ "SDLK_BRIGHTNESSDOWN", 0x40000113 },
			{ "SDLK_BRIGHTNESSUP", 0x40000114 },
			{ "SDLK_DISPLAYSWITCH", 0x40000115 },
			{ "SDLK_KBDILLUMTOGGLE", 0x40000116 },
			{ "SDLK_KBDILLUMDOWN", 0x40000117 },
			{ "SDLK_KBDILLUMUP", 0x40000118 },
			{ "SDLK_EJECT", 0x40000119 },
			{ "SDLK_SLEEP", 0x4000011A },
		};

		// Modifier bit flags. The last four entries are unions of the left and right bits:
		// KMOD_CTRL is 64|128 = 192, KMOD_SHIFT is 1|2 = 3, KMOD_ALT is 256|512 = 768 and KMOD_GUI
		// is 1024|2048 = 3072. Any new single-side flag must keep these sums in step.
		const tConstant g_rgKeyModifiers[] = {
			{ "KMOD_NONE", 0 }, { "KMOD_LSHIFT", 1 }, { "KMOD_RSHIFT", 2 }, { "KMOD_LCTRL", 64 }, { "KMOD_RCTRL", 128 },
			{ "KMOD_LALT", 256 }, { "KMOD_RALT", 512 }, { "KMOD_LGUI", 1024 }, { "KMOD_RGUI", 2048 }, { "KMOD_NUM", 4096 },
			{ "KMOD_CAPS", 8192 }, { "KMOD_MODE", 16384 }, { "KMOD_RESERVED", 32768 }, { "KMOD_CTRL", 192 },
			{ "KMOD_SHIFT", 3 }, { "KMOD_ALT", 768 }, { "KMOD_GUI", 3072 },
		};

		// N is deduced from the array reference, so a table's length is never written out
		// anywhere. Adding or removing a row in a table is enough to change what gets defined.
		template<size_t N>
		void DefineAll(CDefineHandlers* pDefines, const tConstant (&rgConstants)[N])
		{
			// Defines the rows in table order, one Define call per row.
			for (const tConstant& constant : rgConstants)
				pDefines->Define(constant.m_szName, constant.m_iValue);
		}

		// Each callback's user pointer is taken as the CResourceMgr passed alongside it in
		// RegisterResourceFunctions. A callback registered with any other user pointer would be
		// misread here.
		CResourceMgr* Manager(void* pUser) { return static_cast<CResourceMgr*>(pUser); }

		// Resolves the script's 'this' as a resource for the methods and properties on the
		// resource class. It returns null in two cases: when GetThis fails, in which case no error
		// is raised here, and when the object is not a CResource, which raises "Resource expected
		// for 'this'". Every caller just returns false on null.
		CResource* ThisResource(CNativeState* pState, void* pUser)
		{
			CBaseObject* pObject = nullptr;
			// GetThis is checked against the manager's resource class, the same class
			// RegisterResourceFunctions attaches these callbacks to.
			if (!pState->GetThis(Manager(pUser)->GetResourceClass(), &pObject))
				return nullptr;
			// The class check yields only a CBaseObject, so the concrete type is confirmed here
			// before any CResource member is used.
			CResource* pResource = dynamic_cast<CResource*>(pObject);
			if (!pResource)
				pState->Error("Resource expected for 'this'");
			return pResource;
		}

		// The platform property always reports the fixed string "Linux"; nothing is queried at run
		// time.
		bool FunctionGetPlatform(CNativeState* pState, int, void*)
		{
			pState->ReturnString("Linux");
			return true;
		}

		// Returns the resource the state is running for, not a 'this' object, so the value depends
		// on which resource's script reads it.
		bool FunctionGetThisResource(CNativeState* pState, int, void*)
		{
			pState->ReturnObject(pState->GetResource());
			return true;
		}

		// A non-string argument fails in CheckString and ends the call with false. Otherwise the
		// manager's lookup result is passed to the script unchanged, whether or not a resource was
		// found.
		bool FunctionFindResourceByName(CNativeState* pState, int, void* pUser)
		{
			const TChar* szName = pState->CheckString(0);
			if (!szName)
				return false;
			pState->ReturnObject(Manager(pUser)->FindResourceByName(szName));
			return true;
		}

		// Builds a fresh script array on each call, so later starts and stops do not change an
		// array a script already holds.
		bool FunctionGetResources(CNativeState* pState, int, void* pUser)
		{
			// The vector of strong references keeps every listed resource alive while the array is
			// filled.
			std::vector<Strong<CResource>> resources = Manager(pUser)->GetResources();
			// The array is constructed from the resource count before the objects are added one by
			// one.
			CArgumentArray* pArray = new CArgumentArray(resources.size());
			for (const Strong<CResource>& pResource : resources)
				pArray->AddObject(pResource.Get());
			// Ownership of the new array passes to the state, so this function never frees it.
			pState->ReturnAndOwn(pArray);
			return true;
		}

		// Stores the function in argument 1 in the calling resource's exports under the name in
		// argument 0. Other resources can then fetch it through getExport or the exports map.
		bool FunctionExportFunction(CNativeState* pState, int, void*)
		{
			size_t length = 0;
			// The length is kept so that Set receives the name's exact size, not just a
			// null-terminated pointer.
			const TChar* szName = pState->CheckString(0, &length);
			if (!szName)
				return false;
			if (!pState->CheckFunction(1))
				return false;
			// The exports belong to the resource running the script, not to a 'this' object. With
			// no calling resource there is nowhere to store them, so the call raises an error.
			CResource* pResource = pState->GetResource();
			if (!pResource)
				return pState->Error("exportFunction needs a calling resource");
			// The argument is cloned so that the stored export has its own value, independent of
			// this call's arguments.
			CArgument* pValue = pState->GetArgument(1)->Clone();
			// When Set refuses the value, the clone is still this function's to release. Otherwise
			// it would leak before the error is raised.
			if (!pValue || !pResource->GetExports()->Set(szName, length, pValue))
			{
				if (pValue)
					pValue->Release();
				return pState->Error("unable to export %s", szName);
			}
			return true;
		}

		// Returns the name with its explicit size, so the script string matches GetName() byte for
		// byte.
		bool ResourceGetName(CNativeState* pState, int, void* pUser)
		{
			CResource* pResource = ThisResource(pState, pUser);
			if (!pResource)
				return false;
			pState->ReturnString(pResource->GetName().data(), pResource->GetName().size());
			return true;
		}

		bool ResourceGetIsStarted(CNativeState* pState, int, void* pUser)
		{
			CResource* pResource = ThisResource(pState, pUser);
			if (!pResource)
				return false;
			pState->ReturnBoolean(pResource->IsStarted());
			return true;
		}

		bool ResourceGetIsStarting(CNativeState* pState, int, void* pUser)
		{
			CResource* pResource = ThisResource(pState, pUser);
			if (!pResource)
				return false;
			pState->ReturnBoolean(pResource->IsStarting());
			return true;
		}

		bool ResourceGetExports(CNativeState* pState, int, void* pUser)
		{
			CResource* pResource = ThisResource(pState, pUser);
			if (!pResource)
				return false;
			// Returns the exports container itself, the same one exportFunction writes to and
			// getExport reads from.
			pState->Return(pResource->GetExports());
			return true;
		}

		// Starts the resource and returns the boolean result of Start to the script.
		// CheckNestedCall must pass first, or the call fails with false before Start is reached.
		bool ResourceStart(CNativeState* pState, int, void* pUser)
		{
			CResource* pResource = ThisResource(pState, pUser);
			if (!pResource || !pState->CheckNestedCall())
				return false;
			// Holds a reference for the whole call, so the resource cannot be destroyed while
			// Start runs, even if starting releases other references to it.
			Strong<CResource> pKeep(pResource);
			pState->ReturnBoolean(pResource->Start());
			return true;
		}

		// Stops the resource and returns Stop's result. It is guarded and kept alive the same way
		// as start.
		bool ResourceStop(CNativeState* pState, int, void* pUser)
		{
			CResource* pResource = ThisResource(pState, pUser);
			if (!pResource || !pState->CheckNestedCall())
				return false;
			Strong<CResource> pKeep(pResource);
			pState->ReturnBoolean(pResource->Stop(false));
			return true;
		}

		// Restarts the resource and returns Restart's result. It is guarded and kept alive the
		// same way as start.
		bool ResourceRestart(CNativeState* pState, int, void* pUser)
		{
			CResource* pResource = ThisResource(pState, pUser);
			if (!pResource || !pState->CheckNestedCall())
				return false;
			Strong<CResource> pKeep(pResource);
			pState->ReturnBoolean(pResource->Restart());
			return true;
		}

		// The exported value; null when the resource exports nothing of that name.
		bool ResourceGetExport(CNativeState* pState, int, void* pUser)
		{
			// The 'this' resource is resolved before the name argument is read, so a bad 'this'
			// fails first.
			CResource* pResource = ThisResource(pState, pUser);
			if (!pResource)
				return false;
			size_t length = 0;
			const TChar* szName = pState->CheckString(0, &length);
			if (!szName)
				return false;
			// Looks the name up with its explicit length, matching how exportFunction stored it.
			CArgument* pValue = pResource->GetExports()->Get(szName, length);
			if (pValue)
				pState->Return(pValue);
			else
				pState->ReturnNull();
			return true;
		}

		// The calling resource when it may use the path (argument 0), else null.
		CResource* FileResource(CNativeState* pState, const TChar*& szPath)
		{
			// Returns null in two distinct cases. If argument 0 is not a string, szPath is left
			// null and the caller must return false. If a valid path is refused, or there is no
			// calling resource, szPath is set but the result is null. The file functions use this
			// split to raise a script error only for a bad argument and to answer refusal with
			// null or false.
			szPath = pState->CheckString(0);
			if (!szPath)
				return nullptr;
			CResource* pResource = pState->GetResource();
			// The permission check runs against the calling resource, so one resource can never
			// reach another's relative files through these functions.
			if (!pResource || !IsScriptPathAllowed(pResource, szPath))
				return nullptr;
			return pResource;
		}

		// Opens a file from the calling resource. The optional argument 1 chooses write mode and
		// defaults to read. A refused path or a failed open gives null, not an error.
		bool FunctionOpenFile(CNativeState* pState, int, void*)
		{
			const TChar* szPath = nullptr;
			CResource* pResource = FileResource(pState, szPath);
			if (!szPath)
				return false;
			bool bWrite = false;
			// The boolean is only read when it was passed; a wrong type in that slot ends the call
			// with false.
			if (pState->GetArgumentCount() > 1 && !pState->CheckBoolean(1, bWrite))
				return false;
			// A refused path leaves pResource null and goes straight to the null return, without
			// touching the file system.
			Stream* pStream = pResource ? pResource->OpenFile(szPath, bWrite) : nullptr;
			if (!pStream)
			{
				pState->ReturnNull();
				return true;
			}
			Reflection::ReturnScriptStream(pState, pStream);
			// The reference handed over by OpenFile is released once the stream has been returned
			// to the script.
			pStream->Release();
			return true;
		}

		// Like openFile, but goes through the resource's CreateFile and takes no mode argument;
		// refusal or failure gives null.
		bool FunctionCreateFile(CNativeState* pState, int, void*)
		{
			const TChar* szPath = nullptr;
			CResource* pResource = FileResource(pState, szPath);
			if (!szPath)
				return false;
			Stream* pStream = pResource ? pResource->CreateFile(szPath) : nullptr;
			if (!pStream)
			{
				pState->ReturnNull();
				return true;
			}
			Reflection::ReturnScriptStream(pState, pStream);
			pStream->Release();
			return true;
		}

		// Decides existence without opening anything. A path starting with '/' is looked up from
		// the file system root, passed as an empty base. A relative path is tried in the
		// resource's archive first and then under its folder. bFile and bDirectory choose which
		// kinds of entry count as a match.
		bool PathExists(CResource* pResource, CFileSystem* pFileSystem, const TChar* szPath, bool bFile, bool bDirectory)
		{
			if (szPath[0] == '/')
				return pFileSystem->ExistsInside("", szPath, bFile, bDirectory);
			if (CTARArchive* pArchive = pResource->GetArchive())
			{
				// An archive hit ends the search at once; a miss falls through to the folder
				// check.
				if (pArchive->Exists(szPath, bFile, bDirectory))
					return true;
			}
			// A name missing from an archive is not looked for in the engine root.
			if (pResource->GetFolderPath().empty())
				return false;
			// The folder path bounds the relative lookup. For example, "maps/a.txt" is looked for
			// inside the resource's folder, never beside it.
			return pFileSystem->ExistsInside(pResource->GetFolderPath().c_str(), szPath, bFile, bDirectory);
		}

		// Answers false whenever the resource's file system cannot be loaded or the manager has no
		// file system.
		bool FileExists(CResource* pResource, const TChar* szPath, bool bFile, bool bDirectory)
		{
			if (!pResource || !pResource->LoadFileSystem())
				return false;
			CFileSystem* pFileSystem = pResource->GetManager() ? pResource->GetManager()->GetFileSystem() : nullptr;
			if (!pFileSystem)
				return false;
			// A file the resource may not open does not exist for it.
			if (!pResource->IsPrivileged() && PathExists(pResource, pFileSystem, szPath, true, false))
				return bFile && Strong<Stream>::Adopt(pResource->OpenFile(szPath, false)) != nullptr;
			// Privileged resources, and unprivileged paths that are not files, get the plain
			// lookup with the caller's bFile and bDirectory.
			return PathExists(pResource, pFileSystem, szPath, bFile, bDirectory);
		}

		// fileExists(path, files, directories): both flags default to true, so a bare call matches
		// either kind. A refused path answers false, not an error.
		bool FunctionFileExists(CNativeState* pState, int, void*)
		{
			const TChar* szPath = nullptr;
			CResource* pResource = FileResource(pState, szPath);
			if (!szPath)
				return false;
			bool bFile = true, bDirectory = true;
			if (pState->GetArgumentCount() > 1 && !pState->CheckBoolean(1, bFile))
				return false;
			if (pState->GetArgumentCount() > 2 && !pState->CheckBoolean(2, bDirectory))
				return false;
			pState->ReturnBoolean(FileExists(pResource, szPath, bFile, bDirectory));
			return true;
		}

		// Reads the whole file as text through CTextReader. A refused path, a failed open or a
		// reader that yields no text each return null.
		bool FunctionLoadTextFile(CNativeState* pState, int, void*)
		{
			const TChar* szPath = nullptr;
			CResource* pResource = FileResource(pState, szPath);
			if (!szPath)
				return false;
			Strong<Stream> pStream = Strong<Stream>::Adopt(pResource ? pResource->OpenFile(szPath, false) : nullptr);
			if (!pStream)
			{
				pState->ReturnNull();
				return true;
			}
			CTextReader reader(pStream);
			// The length is taken from the reader and passed with the text, so the script string
			// is built from that count rather than from a terminating null.
			size_t length = reader.GetLength();
			const TChar* szText = reader.GetText();
			if (szText)
				pState->ReturnString(szText, length);
			else
				pState->ReturnNull();
			return true;
		}

		// Writes argument 1 as the complete new contents of the file in argument 0. A refused path
		// or a failed create returns null. Otherwise the script gets true only when the BOM, the
		// text and any commit all succeed.
		bool FunctionSaveTextFile(CNativeState* pState, int, void*)
		{
			const TChar* szPath = nullptr;
			CResource* pResource = FileResource(pState, szPath);
			if (!szPath)
				return false;
			size_t length = 0;
			// The text is read with its length, so embedded nulls in the script string are written
			// too.
			const TChar* szText = pState->CheckString(1, &length);
			if (!szText)
				return false;
			Strong<Stream> pStream = Strong<Stream>::Adopt(pResource ? pResource->CreateFile(szPath) : nullptr);
			if (!pStream)
			{
				pState->ReturnNull();
				return true;
			}
			CTextWriter writer(pStream);
			// The BOM is written first. If it fails, && skips the text write and bWritten is
			// false.
			bool bWritten = writer.WriteBOM() && writer.Write(szText, length);
			// The new text takes the old one's place only when all of it is on
			// the disk; otherwise the old file stays as it was.
			if (CReplacingFileStream* pSaving = dynamic_cast<CReplacingFileStream*>(pStream.Get()))
				bWritten = pSaving->Commit() && bWritten;
			pState->ReturnBoolean(bWritten);
			return true;
		}
	}

	namespace
	{
		// Whether the last component names a log file or a shared library
		// (native module), however its case or trailing dots and spaces are
		// written: such files stay closed to scripts even when they are not the
		// server's own (an old log, a module the configuration does not load).
		bool IsClosedFileName(const TString& strPath)
		{
			// Only the text after the last '/' is tested; a path with no '/' is tested whole.
			size_t start = strPath.rfind('/');
			TString name = strPath.substr(start == TString::npos ? 0 : start + 1);
			// Trailing dots and spaces are stripped before matching. For example, "Server.LOG. "
			// becomes "Server.LOG", then "server.log", which ends in ".log" and is closed.
			while (!name.empty() && (name.back() == '.' || name.back() == ' '))
				name.pop_back();
			// The cast to unsigned char keeps tolower defined for bytes above 127.
			for (TChar& c : name)
				c = (TChar)tolower((unsigned char)c);
			auto endsWith = [&](const char* szEnd) {
				size_t length = strlen(szEnd);
				return name.size() >= length && name.compare(name.size() - length, length, szEnd) == 0;
			};
			// The ".so." search catches versioned names such as "libx.so.1". It also matches any
			// name containing ".so." elsewhere, such as "a.so.txt".
			return endsWith(".log") || endsWith(".so") || name.find(".so.") != TString::npos;
		}
	}

	// Refuses a null resource or path, and any path containing "..", even inside a name such as
	// "a..b". Relative paths are always allowed, since they are looked up under the resource
	// itself. Absolute paths are allowed without further checks only for privileged resources. For
	// others the path must normalise to a non-empty result that IsClosedFileName does not reject.
	bool IsScriptPathAllowed(CResource* pResource, const TChar* szPath)
	{
		if (!pResource || !szPath || strstr(szPath, ".."))
			return false;
		if (szPath[0] != '/' || pResource->IsPrivileged())
			return true;
		TString strPath;
		// The closed-name test runs on the normalised path, not on the raw argument.
		return NormalisePath(szPath, strPath) && !strPath.empty() && !IsClosedFileName(strPath);
	}

	// Defines every constant scripts see, in a fixed order: key states, scancodes,
	// SDL_NUM_SCANCODES, keycodes, modifiers, seek origins, log types and colours.
	void DefineEngineConstants(CDefineHandlers* pDefines)
	{
		pDefines->Define("KEYSTATE_UP", 0);
		pDefines->Define("KEYSTATE_DOWN", 1);
		pDefines->Define("KEYSTATE_BOTH", 2);
		DefineAll(pDefines, g_rgScancodes);
		// SDL_NUM_SCANCODES is defined separately from the table as 512, above the highest
		// scancode listed (286).
		pDefines->Define("SDL_NUM_SCANCODES", 512);
		DefineAll(pDefines, g_rgKeycodes);
		DefineAll(pDefines, g_rgKeyModifiers);
		pDefines->Define("SEEK_SET", 0);
		pDefines->Define("SEEK_CUR", 1);
		pDefines->Define("SEEK_END", 2);
		const TChar* const rgszLogTypes[] = { "LOGTYPE_NONE", "LOGTYPE_VERBOSE", "LOGTYPE_DEBUG", "LOGTYPE_INFO",
			"LOGTYPE_WARN", "LOGTYPE_ERROR", "LOGTYPE_CRITICAL" };
		// Each log type's value is its index, from LOGTYPE_NONE = 0 to LOGTYPE_CRITICAL = 6. The
		// bound 7 must match the array's length, so it has to change whenever a name is added.
		for (int i = 0; i < 7; i++)
			pDefines->Define(rgszLogTypes[i], i);
		// Colours are taken from the CARGB statics by address, so the values defined are whatever
		// those statics hold when this runs.
		const struct { const TChar* m_szName; const CARGB* m_pColour; } rgColours[] = {
			{ "COLOUR_TRANSPARENT", &CARGB::Transparent }, { "COLOUR_WHITE", &CARGB::White },
			{ "COLOUR_BLACK", &CARGB::Black }, { "COLOUR_RED", &CARGB::Red }, { "COLOUR_LIME", &CARGB::Lime },
			{ "COLOUR_BLUE", &CARGB::Blue }, { "COLOUR_YELLOW", &CARGB::Yellow }, { "COLOUR_AQUA", &CARGB::Aqua },
			{ "COLOUR_FUCHSIA", &CARGB::Fuchsia }, { "COLOUR_SKYBLUE", &CARGB::SkyBlue },
			{ "COLOUR_SILVER", &CARGB::Silver }, { "COLOUR_GREEN", &CARGB::Green }, { "COLOUR_ORANGE", &CARGB::Orange },
		};
		for (const auto& colour : rgColours)
			pDefines->Define(colour.m_szName, (unsigned int)colour.m_pColour->m_uiColour);
	}

	// Wires every callback in this file into scripting, passing the manager as each callback's
	// user pointer. Properties are registered with a getter and a null setter.
	void RegisterResourceFunctions(CResourceMgr* pManager)
	{
		// Everything registered on global is reachable by scripts without an object, as plain
		// functions and properties.
		ReflectedNamespace& global = pManager->GetScripting()->m_Global;
		global.AddProperty(pManager, "platform", ARGUMENT_STRING, FunctionGetPlatform, (NativeFunction)nullptr);
		global.AddProperty(pManager, "thisResource", ARGUMENT_OBJECT, FunctionGetThisResource, (NativeFunction)nullptr);
		global.RegisterFunction("findResourceByName", "s", FunctionFindResourceByName, pManager);
		global.RegisterFunction("getResources", "", FunctionGetResources, pManager);
		global.RegisterFunction("exportFunction", "c", FunctionExportFunction, pManager);

		// The same class ThisResource checks 'this' against, so start, stop, restart, getExport
		// and the four properties each resolve their object through it.
		ReflectedClass* pResource = pManager->GetResourceClass();
		pResource->AddProperty(pManager, "name", ARGUMENT_STRING, ResourceGetName, (NativeFunction)nullptr);
		pResource->AddProperty(pManager, "isStarted", ARGUMENT_BOOLEAN, ResourceGetIsStarted, (NativeFunction)nullptr);
		pResource->AddProperty(pManager, "isStarting", ARGUMENT_BOOLEAN, ResourceGetIsStarting, (NativeFunction)nullptr);
		pResource->AddProperty(pManager, "exports", ARGUMENT_MAP, ResourceGetExports, (NativeFunction)nullptr);
		pResource->RegisterFunction("start", "t", ResourceStart, pManager);
		pResource->RegisterFunction("stop", "t", ResourceStop, pManager);
		pResource->RegisterFunction("restart", "t", ResourceRestart, pManager);
		pResource->RegisterFunction("getExport", "ts", ResourceGetExport, pManager);

		// The file functions are global, but each acts only on the calling resource found through
		// FileResource, never on a 'this' object.
		global.RegisterFunction("openFile", "s|b", FunctionOpenFile, pManager);
		global.RegisterFunction("createFile", "s", FunctionCreateFile, pManager);
		global.RegisterFunction("fileExists", "s|bb", FunctionFileExists, pManager);
		global.RegisterFunction("loadTextFile", "s", FunctionLoadTextFile, pManager);
		global.RegisterFunction("saveTextFile", "ss", FunctionSaveTextFile, pManager);
	}
}
