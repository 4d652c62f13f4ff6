// The shared library App carries the UI's area libraries; its entry points arrive with the
// application root.
