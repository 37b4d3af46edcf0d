// Dialogs, the diagnostics list and the welcome splash: built in their own step. The frame
// and the Live view call these names; until then they do nothing.

function confirmDlg(title, html, okText, ok, danger) {}

function onDiag(e) {}

function showSplash() {}

function wireOverlay() {}
