// Closing a dialog by a click on its backdrop. A click event goes to the nearest element
// that holds both the press and the release, so a text selection started in a field and
// released on the backdrop (or the other way round) would close the dialog and lose its
// edits; only a press and a release both on the backdrop itself count.

import { useRef } from 'preact/hooks';

export interface BackdropHandlers {
  onPointerDown: (e: PointerEvent) => void;
  onPointerUp: (e: PointerEvent) => void;
  onClick: (e: MouseEvent) => void;
}

export function useBackdropClose(onClose: () => void): BackdropHandlers {
  const pressed = useRef(false);
  const released = useRef(false);
  return {
    onPointerDown: (e) => {
      pressed.current = e.target === e.currentTarget;
      released.current = false;
    },
    onPointerUp: (e) => {
      released.current = e.target === e.currentTarget;
    },
    onClick: (e) => {
      const close = pressed.current && released.current && e.target === e.currentTarget;
      pressed.current = released.current = false;
      if (close) onClose();
    },
  };
}
