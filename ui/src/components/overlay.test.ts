import { describe, expect, it } from 'vitest';
import { placePopover } from './overlay';

const anchor = (left: number, top: number, width = 34, height = 34) => ({ left, top, right: left + width, bottom: top + height });

describe('placePopover', () => {
  it.each([
    ['below, right edges aligned', anchor(900, 100), 242, 120, { left: 692, top: 139 }],
    ['above when it does not fit below', anchor(900, 700), 242, 120, { left: 692, top: 575 }],
    ['8 px from the left edge near it', anchor(20, 100), 242, 120, { left: 8, top: 139 }],
    ['kept inside on the right', anchor(1090, 100, 34), 242, 120, { left: 850, top: 139 }],
    ['clamped to the top when neither side fits', anchor(500, 60), 242, 760, { left: 292, top: 8 }],
  ])('%s', (_name, a, w, h, expected) => {
    expect(placePopover(a, w, h, 1100, 780)).toEqual(expected);
  });
});
