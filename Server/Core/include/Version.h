#pragma once
// Versions of the server program and of the protocol it speaks.
#define SERVER_VERSION_MAJOR 1
#define SERVER_VERSION_MINOR 5
#define SERVER_VERSION_PATCH 12
#define SERVER_VERSION_TEXT "1.5.12"
#define SERVER_PRODUCT_NAME "ZelvoServer"
#define SERVER_PROTOCOL_VERSION 29
