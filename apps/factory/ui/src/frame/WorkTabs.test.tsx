import { act, fireEvent, render, screen } from '@testing-library/react';
import { useState, type ReactElement } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { useWorkTabs, WorkTabs, WorkTabsProvider, type WorkTabId, type WorkTabsValue } from './WorkTabs';

/** A tab content that counts its own clicks, to show it keeps its state while hidden. */
function Counter({ name }: { name: string }) {
  const [n, setN] = useState(0);
  return <button onClick={() => setN(n + 1)}>{`${name} ${n}`}</button>;
}

const CONTENTS: Record<WorkTabId, ReactElement> = {
  project: <Counter name="project" />,
  discovery: <Counter name="discovery" />,
  test: <Counter name="test" />,
  settings: <Counter name="settings" />,
};

function renderTabs() {
  const seen: { tabs: WorkTabsValue | null } = { tabs: null };
  function Outside() {
    seen.tabs = useWorkTabs();
    return null;
  }
  render(
    <WorkTabsProvider>
      <Outside />
      <WorkTabs contents={CONTENTS} />
    </WorkTabsProvider>,
  );
  return seen;
}

const panel = (id: WorkTabId) => document.getElementById(`work-tabpanel-${id}`)!;

describe('WorkTabs', () => {
  it('shows the four tabs in order with Project selected at start', () => {
    renderTabs();
    expect(screen.getAllByRole('tab').map((t) => t.textContent)).toEqual(['Project', 'Discovery', 'Test', 'Settings']);
    expect(screen.getByRole('tab', { selected: true }).textContent).toBe('Project');
    expect(panel('project').hidden).toBe(false);
    expect(['discovery', 'test', 'settings'].map((id) => panel(id as WorkTabId).hidden)).toEqual([true, true, true]);
  });

  it('keeps every tab mounted with its state while another is shown', () => {
    renderTabs();
    fireEvent.click(screen.getByText('project 0'));
    fireEvent.click(screen.getByRole('tab', { name: 'Test' }));
    expect(panel('test').hidden).toBe(false);
    expect(panel('project').hidden).toBe(true);
    // Still in the document, with its count.
    expect(screen.getByText('project 1')).toBeTruthy();
    fireEvent.click(screen.getByRole('tab', { name: 'Project' }));
    expect(screen.getByText('project 1')).toBeTruthy();
  });

  it('is selected from outside through useWorkTabs', () => {
    const seen = renderTabs();
    act(() => seen.tabs!.select('test'));
    expect(screen.getByRole('tab', { selected: true }).textContent).toBe('Test');
    expect(seen.tabs!.selected).toBe('test');
    fireEvent.click(screen.getByRole('tab', { name: 'Settings' }));
    expect(seen.tabs!.selected).toBe('settings');
  });

  it('useWorkTabs fails outside the provider', () => {
    function Probe() {
      useWorkTabs();
      return null;
    }
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => render(<Probe />)).toThrow('useWorkTabs must be used within a WorkTabsProvider');
  });
});
