#pragma once
// Peer text on the screen: names and texts from the network are shown with their format and
// control characters spelt out, so that none of them can reorder, hide or break a line.

#include "sysutils.h"

#include <QString>

namespace corvane {

// Format characters (bidi overrides and isolates, zero-width characters, the BOM, tags...),
// the other default-ignorable code points (variation selectors, the combining grapheme joiner,
// fillers), controls (C0 with tab, DEL, C1), the line and paragraph separators and lone
// surrogates as "<U+202E>": uppercase hex, at least four digits. Everything else is kept.
QString VisibleText(const QString& Text);
// The same, but CR and LF stay: in a report they are our own line breaks.
QString VisibleLines(const QString& Text);

// A server name, which is a host name: every code point outside printable ASCII as
// "<U+0435>", a byte that is no part of valid UTF-8 as "<U+DCxx>" (xx the byte), so that
// two different names never look alike. The result is ASCII.
AnsiString VisibleName(const AnsiString& Name);
// Text for a terminal: what VisibleText spells out (controls, format and bidi characters, the
// line and paragraph separators) and bytes that are no part of valid UTF-8 in the same forms;
// everything else kept as it is.
AnsiString VisibleControls(const AnsiString& Text);
// The same, appended to Out: the line writer's path, with no copy for plain ASCII.
void AppendVisibleControls(AnsiString& Out, const AnsiString& Text);
// Whether Text is printable ASCII only, which every visible form keeps as it is.
bool IsPrintableAscii(const AnsiString& Text);
bool IsValidUtf8(const AnsiString& Bytes);

} // namespace corvane
