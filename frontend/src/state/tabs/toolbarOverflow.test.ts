import { describe, expect, it } from 'vitest';
import { TOOLBAR_LABELS, inboxLabel, toolbarItems, type ToolbarFlags } from './toolbar';
import { cleanDividers, ITEM_GAP_PX, MORE_BUTTON_RESERVE_PX, splitToolbar } from './toolbarOverflow';

// "a:30" is an item 30 px wide, "|" a divider 1 px wide.
const parse = (layout: string) =>
  layout.split(' ').map((s) => (s === '|' ? { item: { id: '|', divider: true }, width: 1 } : { item: { id: s.split(':')[0]! }, width: Number(s.split(':')[1]) }));
const names = (items: { id: string }[]) => items.map((i) => i.id).join(' ');

describe('toolbar overflow', () => {
  function split(layout: string, width: number) {
    const parsed = parse(layout);
    const { visible, overflow } = splitToolbar(
      parsed.map((p) => p.item),
      parsed.map((p) => p.width),
      width,
    );
    return [names(visible), names(overflow)];
  }

  it.each([
    // 3 items of 30 px need 3 * 36 = 108 px.
    ['everything shows when the sum fits exactly', 'a:30 b:30 c:30', 108, ['a b c', '']],
    ['the first items that fit the budget stay', 'a:30 b:30 c:30', 107, ['a', 'b c']],
    ['a later short item stays while a longer earlier one overflows', 'a:30 long:80 b:10', 130, ['a b', 'long']],
    ['dividers between skipped items stay in the header only once', 'a:30 | big:100 | b:10 | c:200', 150, ['a | b', 'big c']],
    ['dividers are cleaned in both lists', 'a:45 | | b:100 | c:100', 100, ['a', 'b | c']],
    ['no divider starts or ends a list', '| a:30 | | b:30 |', 1000, ['a | b', '']],
    ['with no room everything overflows', 'a:30 | b:30', 20, ['', 'a | b']],
  ])('%s', (_, layout, width, expected) => {
    expect(split(layout, width)).toEqual(expected);
  });

  it('reserves room for the "More Tools" button only when something overflows', () => {
    const widths = [100 - ITEM_GAP_PX, 100 - ITEM_GAP_PX];
    const items = [{ id: 'a' }, { id: 'b' }];
    expect(splitToolbar(items, widths, 200).overflow).toEqual([]);
    expect(splitToolbar(items, widths, 199).visible).toEqual([{ id: 'a' }]);
    expect(splitToolbar(items, widths, 200 + MORE_BUTTON_RESERVE_PX - 1).visible).toEqual(items);
  });

  it('leaves a list without dividers alone', () => {
    expect(cleanDividers([{ id: 'a' }, { id: 'b' }])).toEqual([{ id: 'a' }, { id: 'b' }]);
  });
});

describe('toolbar items', () => {
  const flags: ToolbarFlags = { noteTab: true, previewTab: false, audioExportRunning: false, typewriterMode: false, inboxCount: 0 };

  it('lists the items in order with their labels and commands', () => {
    const items = toolbarItems(flags);
    expect(items.map((i) => (i.divider ? '|' : `${i.id}=${i.label}${i.affordance ? '' : ' (no affordance)'}`))).toEqual([
      'toggleSidebar=Toggle Sidebar',
      'openHome=Home',
      'openPlanner=Day Planner',
      'openInbox=Inbox',
      '|',
      'newFile=New File',
      'newCanvas=New Canvas',
      'newBoard=New Task Board',
      'openFile=Open File',
      'save=Save',
      'saveAs=Save As',
      'export=Export',
      '|',
      'openGraph=Note Map',
      'versionHistory=Version History',
      'exportAudio=Export Audio',
      '|',
      'toggleTypewriterMode=Typewriter Mode',
      'toggleZenMode=Zen Mode',
      '|',
      'openSettings=Settings',
      'openGuide=Help & Guide',
    ]);
    for (const item of items) if (item.affordance) expect(item.affordance).toBe(item.id);
  });

  it.each<[string, Partial<ToolbarFlags>, (ids: string[], items: ReturnType<typeof toolbarItems>) => void]>([
    ['Export only for note tabs', { noteTab: false }, (ids) => expect(ids).not.toContain('export')],
    ['no audio export for preview tabs', { noteTab: false, previewTab: true }, (ids) => expect(ids).not.toContain('exportAudio')],
    [
      'audio export disabled and busy while one runs',
      { audioExportRunning: true },
      (_, items) => expect(items.find((i) => i.id === 'exportAudio')).toMatchObject({ disabled: true, busy: true }),
    ],
    ['typewriter mode shown active', { typewriterMode: true }, (_, items) => expect(items.find((i) => i.id === 'toggleTypewriterMode')?.active).toBe(true)],
    [
      'the inbox count as label and badge',
      { inboxCount: 3 },
      (_, items) => expect(items.find((i) => i.id === 'openInbox')).toMatchObject({ label: 'Inbox, 3 to sort', badge: 3 }),
    ],
  ])('%s', (_, extra, check) => {
    const items = toolbarItems({ ...flags, ...extra });
    check(
      items.map((i) => i.id),
      items,
    );
  });

  it('labels the inbox without a count when nothing waits', () => {
    expect([inboxLabel(0), inboxLabel(1)]).toEqual([TOOLBAR_LABELS.openInbox, 'Inbox, 1 to sort']);
    expect(toolbarItems(flags).find((i) => i.id === 'openInbox')?.badge).toBeUndefined();
  });
});
